#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

#include "daemon/client_admission.h"
#include "daemon/descriptor_reserve.h"
#include "daemon/notification_frame.h"
#include "daemon/socket_admission.h"
#include "framework/input_budget.h"
#include "framework/io_thread.h"
#include "framework/progress_deadline.h"
#include "framework/thread_annotations.h"

namespace ty {

class client_tie_t;
class postd_tie_t;

// Output, queued or being written, of all client connections together and of each local user's
// connections; each connection reports its own share.
struct client_output_t {
    // One user's connections with output.
    struct user_t {
        std::uint64_t bytes = 0;
        std::uint64_t connections = 0;
    };

    // Replaces the share of a connection of `user` of `before` bytes by `after` bytes.
    void account(uid_t user, std::uint64_t before, std::uint64_t after) REQUIRES(cf_io_thread);

    // Replaces a connection's output in its own buffers (replies) of `before` bytes by `after`.
    void account_own(std::uint64_t before, std::uint64_t after) REQUIRES(cf_io_thread) {
        own = own - before + after;
    }

    // What the connections of `user` have, nothing when it has none.
    user_t of(uid_t user) const REQUIRES(cf_io_thread);

    // A frame shared by many connections counts for each of them.
    std::uint64_t total GUARDED_BY(cf_io_thread) = 0;
    // Connections with a share in `total`.
    std::uint64_t connections GUARDED_BY(cf_io_thread) = 0;
    // What the connections hold in their own buffers; shared frames are not in it.
    std::uint64_t own GUARDED_BY(cf_io_thread) = 0;
    // The users with a share in `total`.
    std::unordered_map<uid_t, user_t> users GUARDED_BY(cf_io_thread);
};

// One local user's part of what the PostD connections hold while they hand events to the store.
struct postd_user_intake_t {
    // Bytes of this user's events handed to the store and not yet completed.
    std::uint64_t queued_insert_bytes = 0;
    std::uint64_t connections = 0;
    // This user's connection whose frame may grow past the user's bound, if any.
    postd_tie_t* grower = nullptr;
    // Since when a held connection of this user waits for memory rather than for its own
    // inserts; empty while none does.
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
};

// What all PostD connections share while they hand events to the store.
struct postd_intake_t {
    // Bytes of the events of all users handed to the store and not yet completed.
    std::uint64_t queued_insert_bytes GUARDED_BY(cf_io_thread) = 0;
    // Every PostD connection alive.
    std::set<postd_tie_t*> connections GUARDED_BY(cf_io_thread);
    // Connections whose reading is held, whatever the reason.
    std::set<postd_tie_t*> held GUARDED_BY(cf_io_thread);
    // The users with a connection alive; an entry stays put while it is there.
    std::unordered_map<uid_t, postd_user_intake_t> users GUARDED_BY(cf_io_thread);
};

// Every bound on what peers can make the daemon hold, and the counters that all connections of
// a kind share to keep it. Each connection reaches these through the inventory, so that a
// daemon (or a test) has its own and nothing is counted across instances.
//
// Event-loop thread only: cf_io_thread guards all of it (the listeners use their socket
// admissions through pointers, unchecked). Connections and listeners keep references into it: it
// must outlive them all.
class connection_limits_t {
public:
    // Client connections.

    // Requests of one connection in the store's queue at a time; its next request that needs
    // the store is read when it has been answered. A request that needs no store work (a
    // subscription) is read and takes effect whatever the connection has outstanding.
    static constexpr unsigned max_store_requests = 1;
    // Requests of all client connections in the store's queue at a time. The store runs its
    // queue in order: an insert from PostD waits behind at most these few. Only one is let in
    // at a time while PostD's inserts wait there, so that a burst of mail that is read in
    // several parts waits behind one client request per part rather than behind several; and
    // while the clients' output is past half its budget, since a reply not yet built may take
    // the rest of it.
    static constexpr unsigned max_client_store_requests = 4;
    static constexpr unsigned busy_client_store_requests = 1;
    // While more output than this waits for one connection, queued or being written, its next
    // request that needs the store is not read.
    static constexpr std::uint64_t output_hold_bytes = 0x100000;
    // More output than this, queued or being written, means that the client takes far less
    // than it is sent: it is closed rather than let it grow the daemon without bound. A reply of
    // the largest size fits beside the notifications that wait for it.
    static constexpr std::uint64_t max_pending_output = 0x8000000;
    // The memory that replies and notifications to all client connections may take, queued
    // or being written; a notification frame shared by many counts once. It is shared by the
    // local users at the other ends: while it is exceeded, a user whose connections hold at
    // least its share (the budget divided among the users holding output) gets no request into
    // the store, and its requests wait in their sockets; a user under its share still gets its
    // requests in. One user's output thus never keeps another user's requests out. Worst case
    // with N users holding output: each holds at most the share it had when its last request
    // went in and that reply, a frame at most: 256 MiB x (1 + 1/2 + ... + 1/N) + N x 64 MiB.
    // Clients that stop reading would otherwise hold everything they were sent: while the budget
    // is exceeded, a connection of a user holding at least its share, itself holding at least
    // its part of that user's output and more than the backlog, must take output_min_rate bytes
    // a second (output_grace to begin with, credit for no longer than that) or is closed. A
    // client that takes its replies at a slow but steady pace gets them in full.
    static constexpr std::uint64_t default_client_output_budget = 0x10000000;
    static constexpr std::uint64_t output_backlog = 0x10000;
    static constexpr std::chrono::seconds output_grace{5};
    static constexpr std::uint64_t output_min_rate = 0x4000;
    // Partial frames and held-back input of all client connections together. One connection may
    // receive a frame of the largest size; a crowd of connections that each announce one and
    // send it slowly, or never, may not hold memory without bound: over this cap a connection of
    // the user holding the most is closed, its connection holding the most, so that one user's
    // unfinished frames never cost another user's request. While the input is past half the cap,
    // an unfinished frame is held to the frame rule below. The cap holds whatever the number of
    // users.
    static constexpr std::uint64_t client_input_limit = 0x10000000;

    // PostD connections.

    // Events of one connection handed to the store and not yet completed. At this bound the
    // connection stops reading until half of them are done: PostD then waits in its socket
    // instead of the daemon queueing a burst of any size in memory. Nothing is lost.
    static constexpr std::size_t max_inserts_in_flight = 256;
    // The bytes that PostD connections make the daemon hold: events handed to the store and
    // frames still arriving (every connection's small first read buffer aside). It is shared by
    // the local users at the other ends: each user's bound is this divided among the users
    // holding such bytes. Past its bound every connection of that user stops reading at its next
    // frame, and all go on once the user holds half of its bound; a frame still arriving grows
    // only while its user stays within the bound, except for one frame of each user at a time,
    // so that frames keep completing when nothing else of that user would free memory. One
    // user's excess never holds back another user's connections. PostD waits in its sockets; no
    // connection is closed for memory while its frame keeps arriving. Worst case with N users:
    // each holds at most the bound it had when it last grew and one growing frame:
    // 64 MiB x (1 + 1/2 + ... + 1/N) + N x 64 MiB (128 MiB for one user).
    static constexpr std::uint64_t max_queued_insert_bytes = 0x4000000;
    // The frame rule. A held connection must not wait for good on memory that an unfinished
    // frame holds, however that frame trickles: while a connection waits for memory, every
    // connection of the same user whose unfinished frame holds memory has frame_grace to finish
    // it, put off by a second for every frame_min_rate bytes that arrive (never more than
    // frame_grace ahead), and frame_limit at most; then it is closed. A frame of the largest
    // size sent at a few megabytes a second finishes well within it. The same rule holds client
    // frames while client input nears its cap.
    static constexpr std::chrono::seconds frame_grace{10};
    static constexpr std::uint64_t frame_min_rate = 0x100000;
    static constexpr std::chrono::seconds frame_limit{20};

    static constexpr cf_progress_deadline_t::rule_t frame_rule() {
        return {frame_grace, frame_min_rate, frame_limit};
    }
    static constexpr cf_progress_deadline_t::rule_t output_rule() {
        return {output_grace, output_min_rate};
    }

    // Listeners.

    // Descriptors kept free for the store: the PostD listener stops accepting while no more are
    // free.
    static constexpr std::uint64_t reserved_descriptors = 32;
    // The client listener stops earlier, so that clients cannot take the descriptors that
    // PostD's connections need.
    static constexpr std::uint64_t client_reserved_descriptors = 64;
    // Connections each socket holds at most, however many descriptors the process may open (the
    // daemon raises its limit to the hard limit, commonly half a million). An idle connection
    // takes about 1 kB: its socket, the event loop's state for it and the connection object, and
    // no buffer while it holds no bytes. Both sockets at their caps thus hold less than 32 MiB
    // of idle connections, whatever the number of users. Further connections are closed at once.
    static constexpr std::uint64_t max_socket_connections = 8192;
    // The last places below each cap are root's: other users' connections are closed from
    // max_socket_connections - root_connections on, root's from the cap on. Root (a PostD or
    // an administrator's client running as root) thus always gets in; a PostD of another user,
    // or any newcomer, finds room while no user may take more than half of what the others
    // leave of the rest (the user share).
    static constexpr std::uint64_t root_connections = 256;

    connection_limits_t();
    connection_limits_t(const connection_limits_t&) = delete;
    connection_limits_t& operator=(const connection_limits_t&) = delete;

    // The read buffers of all client connections, against client_input_limit, grouped by user.
    cf_input_budget_t& client_input_budget() REQUIRES(cf_io_thread) { return client_input_budget_; }
    // Client input is near its cap: unfinished frames are held to the frame rule.
    bool client_input_crowded() const REQUIRES(cf_io_thread) {
        return client_input_budget_.total() > client_input_limit / 2;
    }
    // Client connections whose read buffer grew past the small one, and whether their unfinished
    // frames are held to the frame rule, since client input began to near its cap.
    std::set<client_tie_t*>& client_frame_holders() REQUIRES(cf_io_thread) {
        return client_frame_holders_;
    }
    bool client_frames_watched() const REQUIRES(cf_io_thread) { return client_frames_watched_; }
    void set_client_frames_watched(bool watched) REQUIRES(cf_io_thread) {
        client_frames_watched_ = watched;
    }
    client_output_t& client_output() REQUIRES(cf_io_thread) { return client_output_; }
    // Bytes of replies and notifications held for client connections, against
    // client_output_budget().
    std::uint64_t client_output_held() const REQUIRES(cf_io_thread) {
        return client_output_.own + notification_frame_.live_bytes();
    }
    bool client_output_over_budget() const REQUIRES(cf_io_thread) {
        return client_output_held() > client_output_budget_;
    }
    std::uint64_t client_output_budget() const REQUIRES(cf_io_thread) {
        return client_output_budget_;
    }
    // For a test that needs no hundreds of megabytes to pass it.
    void set_client_output_budget(std::uint64_t bytes) REQUIRES(cf_io_thread) {
        client_output_budget_ = bytes;
    }
    // The output of `user`'s connections is at least its share of the budget.
    bool client_user_over_share(uid_t user) const REQUIRES(cf_io_thread);
    // Whether a request of `user` may go into the store as far as output goes.
    bool client_user_may_enter(uid_t user) const REQUIRES(cf_io_thread) {
        return !client_output_over_budget() || !client_user_over_share(user);
    }
    // The client requests in the store's queue.
    client_admission_t& client_admission() REQUIRES(cf_io_thread) { return client_admission_; }
    // How many of them may be in at the moment.
    unsigned client_store_slots() const REQUIRES(cf_io_thread) {
        const bool busy = postd_intake_.queued_insert_bytes != 0 ||
                          client_output_held() > client_output_budget_ / 2;
        return busy ? busy_client_store_requests : max_client_store_requests;
    }
    // The frame of the notification being emitted, shared by all subscribers.
    notification_frame_t& notification_frame() REQUIRES(cf_io_thread) {
        return notification_frame_;
    }

    // The read buffers of all PostD connections, grouped by user and counted without a limit:
    // it never closes one. PostD is held back instead, against max_queued_insert_bytes.
    cf_input_budget_t& postd_read_buffers() REQUIRES(cf_io_thread) { return postd_read_buffers_; }
    postd_intake_t& postd_intake() REQUIRES(cf_io_thread) { return postd_intake_; }
    // Bytes PostD makes the daemon hold: the events handed to the store and what the read
    // buffers of the PostD connections take beyond the small one that a connection receiving
    // bytes has (an idle one has none). Idle connections thus hold nothing that a held one would
    // wait for.
    std::uint64_t postd_held_bytes() const REQUIRES(cf_io_thread);
    // The same for the connections of one user.
    std::uint64_t postd_held_bytes(uid_t user) const REQUIRES(cf_io_thread);
    // What `user`'s connections may hold now: max_queued_insert_bytes divided among the users
    // holding anything, `user` counted.
    std::uint64_t postd_user_bound(uid_t user) const REQUIRES(cf_io_thread);

    // Shared by both listeners.
    descriptor_reserve_t& descriptor_reserve() REQUIRES(cf_io_thread) {
        return descriptor_reserve_;
    }
    // What each listener admits, each peer user's share included.
    socket_admission_t& client_socket_admission() REQUIRES(cf_io_thread) {
        return client_socket_admission_;
    }
    socket_admission_t& postd_socket_admission() REQUIRES(cf_io_thread) {
        return postd_socket_admission_;
    }

private:
    cf_input_budget_t client_input_budget_ GUARDED_BY(cf_io_thread);
    std::set<client_tie_t*> client_frame_holders_ GUARDED_BY(cf_io_thread);
    bool client_frames_watched_ GUARDED_BY(cf_io_thread) = false;
    client_output_t client_output_ GUARDED_BY(cf_io_thread);
    notification_frame_t notification_frame_ GUARDED_BY(cf_io_thread);
    cf_input_budget_t postd_read_buffers_ GUARDED_BY(cf_io_thread);
    postd_intake_t postd_intake_ GUARDED_BY(cf_io_thread);
    descriptor_reserve_t descriptor_reserve_ GUARDED_BY(cf_io_thread);
    socket_admission_t client_socket_admission_ GUARDED_BY(cf_io_thread);
    socket_admission_t postd_socket_admission_ GUARDED_BY(cf_io_thread);
    client_admission_t client_admission_ GUARDED_BY(cf_io_thread);
    std::uint64_t client_output_budget_ GUARDED_BY(cf_io_thread) = default_client_output_budget;
};

}  // namespace ty
