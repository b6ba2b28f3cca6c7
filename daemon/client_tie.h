#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include "daemon/client_admission.h"
#include "daemon/progress_watch.h"
#include "framework/io_thread.h"
#include "framework/ipc_link.h"
#include "framework/progress_deadline.h"
#include "framework/thread_annotations.h"
#include "store/event_store.h"
#include "tallyd_client_ipc.pb.h"

namespace ty {

class connection_limits_t;
class inventory_t;

// One accepted connection on the client socket. It answers load requests
// with replies carrying the request's serial, passes removals and
// acceptances to the store, and, once subscribed, forwards the store's change
// notifications. A request that does not parse or lacks a required field
// closes the connection without a reply.
//
// What one client can make the daemon hold or do is bounded: one of its requests at a time is
// in the store, and its next request that needs the store is not read while its output waits
// beyond a small size, so that it holds about one reply at most; a load of a client that has
// gone is not run. A subscription takes effect as soon as it arrives. All client connections
// together have a few requests in the store at a time, let in by turns of the local users at
// their other ends (each user's in the order its connections began waiting); while the replies
// and notifications they hold pass their budget, none of a user that holds its share of it. The
// bounds, and the counters shared by all client connections, are the inventory's
// connection_limits_t.
//
// Event-loop thread only (cf_io_thread): its entry points check the thread. The destructor runs
// where the last reference goes, on the loop or on a thread that took the loop's objects over
// after the loop stopped. Held by std::shared_ptr: the pending read and write
// keep it alive; store callbacks hold only a weak reference, so a result that
// arrives after the connection has gone is dropped. The store slots hold a
// plain pointer and are disconnected by the destructor before anything else.
// The inventory must outlive the connection.
class client_tie_t : public std::enable_shared_from_this<client_tie_t>,
                     public cf_ipc_link_t,
                     private client_admission_t::waiter_t {
public:
    using socket_t = cf_local_socket_t;
    using events_t = store::event_store_t::events_t;
    using ids_t = store::event_store_t::ids_t;

    // Counts the connection and starts reading. The caller may drop the result.
    static std::shared_ptr<client_tie_t> create(inventory_t& inventory,
                                                const std::shared_ptr<socket_t>& socket);

    ~client_tie_t() override;

    const std::string& name() const { return name_; }

    // Connects whichever of the four store slots is not connected to the
    // current store; a repeated call adds nothing.
    void subscribe() REQUIRES(cf_io_thread);
    void unsubscribe() REQUIRES(cf_io_thread);

    // Store slots: notifications without a serial. The notification's frame is shared with the
    // other subscribers of the same change.
    void on_database_error(const std::exception_ptr& e);
    void on_events_added(const events_t& events);
    void on_events_removed(const ids_t& ids);
    void on_events_accepted(const ids_t& ids);

    // Numbers of the connections so far; never decremented, never reused.
    static std::uint32_t next_id GUARDED_BY(cf_io_thread);

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void error_occurred(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override;
    void send_started() override;
    void send_completed() override;
    void peer_hung_up() override;
    void input_limit_reached(std::uint64_t held, std::uint64_t total) override;
    bool may_grow_input(std::uint64_t capacity) override;
    void input_released() override;

private:
    // `peer_user` is the local user at the other end, read once from the socket.
    client_tie_t(inventory_t& inventory, uid_t peer_user) REQUIRES(cf_io_thread);

    class store_ticket_t;

    // Reply callbacks; each finds the connection through its weak reference.
    static void on_events_loaded(const std::weak_ptr<client_tie_t>& weak, std::uint64_t serial,
                                 const std::exception_ptr& e, events_t events);
    static void on_event_ids_loaded(const std::weak_ptr<client_tie_t>& weak, std::uint64_t serial,
                                    const std::exception_ptr& e, ids_t ids);
    static void on_event_report_loaded(const std::weak_ptr<client_tie_t>& weak,
                                       std::uint64_t serial, const std::exception_ptr& e,
                                       ty::EventReport report);

    // The word of the refusal of a request that lacks a field its tag needs; null when it has
    // them all.
    static const char* missing_field(const ClientMessage& request);
    // The request's arrow line, logged when it is handled or refused.
    void log_arrival(const ClientMessage& request) const;
    void handle_request(ClientMessage& request) REQUIRES(cf_io_thread);
    // Whether `request` goes to the store's queue.
    bool needs_store(const ClientMessage& request) const REQUIRES(cf_io_thread);
    // Its own request in the store, or its output, keeps this connection's next store request
    // back.
    bool waits_for_itself() const REQUIRES(cf_io_thread);
    // A place in the store's queue for the request being handled: true when it has one; false
    // when the request must wait (for this connection's own turn, or queued for a place).
    bool take_store_place() REQUIRES(cf_io_thread);
    // Gives back a place that no request took.
    void give_back_place() REQUIRES(cf_io_thread);
    void admitted() override;
    // Who waits for this connection's loads; gone with the peer.
    store::event_store_t::requester_t requester() const REQUIRES(cf_io_thread);
    std::shared_ptr<store_ticket_t> store_ticket() REQUIRES(cf_io_thread);
    void store_request_done() REQUIRES(cf_io_thread);
    void resume_if_ready() REQUIRES(cf_io_thread);
    // Puts the failure of a load into its reply; a result too large for a frame is a Warning.
    void fill_error(ServerMessage& reply, const std::exception_ptr& e) const;
    // Sends a reply; one too large for a frame goes out as the same tag and
    // serial with the size error instead. Returns whether anything was queued.
    bool send_response(const ServerMessage& reply) REQUIRES(cf_io_thread);
    // Sends this change's notification with `tag`; one too large for a frame is dropped for
    // this client with a Warning. Returns whether it was queued.
    bool send_notification(ServerMessage::ServerMessageTag tag,
                           const std::function<void(ServerMessage&)>& fill) REQUIRES(cf_io_thread);
    // The same with the frame of this change from `get_frame`.
    using shared_frame_t = std::shared_ptr<const cf_shared_frame_t>;
    bool send_notification_frame(ServerMessage::ServerMessageTag tag,
                                 const std::function<shared_frame_t()>& get_frame)
        REQUIRES(cf_io_thread);
    // Its output is held to the output rule: over the budget, of a user over its share, and
    // itself at least its part of that user's.
    bool output_judged() const REQUIRES(cf_io_thread);
    // Closes the connection when its output is judged and has not kept the output rule.
    bool stalled_over_budget() REQUIRES(cf_io_thread);
    void check_pending_output() REQUIRES(cf_io_thread);
    // Brings this connection's share of the output of all client connections up to date.
    void account_output() REQUIRES(cf_io_thread);
    // Looks at the output every second while it holds more than the backlog.
    void watch_output() REQUIRES(cf_io_thread);
    // Holds this connection's unfinished frame to the frame rule while client input nears its
    // cap.
    void watch_frame() REQUIRES(cf_io_thread);
    void check_frame() REQUIRES(cf_io_thread);
    void close() REQUIRES(cf_io_thread);
    void log(int level, const std::string& text) const;

    // Constant after construction.
    inventory_t& inventory_;
    connection_limits_t& limits_;
    const uid_t user_;
    std::string name_;

    // Event-loop thread only.
    // Its weak copies name this connection's loads in the store; reset when the peer is gone.
    std::shared_ptr<const int> requester_token_ GUARDED_BY(cf_io_thread);
    unsigned store_requests_ GUARDED_BY(cf_io_thread) = 0;
    // A place in the store's queue that no request has taken yet.
    bool place_taken_ GUARDED_BY(cf_io_thread) = false;
    // The peer closed its end: nothing more is sent and no load is queued, but the requests it
    // sent before are still read, and removals and acceptances among them are carried out.
    bool peer_gone_ GUARDED_BY(cf_io_thread) = false;
    // This connection's share of the output of all client connections, and of it what is in
    // its own buffers.
    std::uint64_t counted_output_ GUARDED_BY(cf_io_thread) = 0;
    std::uint64_t counted_own_output_ GUARDED_BY(cf_io_thread) = 0;
    std::unique_ptr<boost::asio::steady_timer> output_watch_ GUARDED_BY(cf_io_thread);
    bool watching_output_ GUARDED_BY(cf_io_thread) = false;
    cf_progress_deadline_t output_progress_ GUARDED_BY(cf_io_thread);
    progress_watch_t frame_watch_ GUARDED_BY(cf_io_thread);
    // Disconnected explicitly by unsubscribe, never by scope.
    boost::signals2::connection database_error_connection_ GUARDED_BY(cf_io_thread);
    boost::signals2::connection events_added_connection_ GUARDED_BY(cf_io_thread);
    boost::signals2::connection events_removed_connection_ GUARDED_BY(cf_io_thread);
    boost::signals2::connection events_accepted_connection_ GUARDED_BY(cf_io_thread);
};

}  // namespace ty
