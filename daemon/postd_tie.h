#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/progress_watch.h"
#include "framework/io_thread.h"
#include "framework/ipc_link.h"
#include "framework/thread_annotations.h"

namespace ty {

class connection_limits_t;
class inventory_t;
struct postd_intake_t;
struct postd_user_intake_t;

// One accepted connection on the PostD socket. PostD sends one mail event per
// frame; each is handed to the current incident store. Nothing is ever sent
// back on this channel. What PostD can make the daemon hold is bounded, per local user at the
// other end; the bounds, and the intake state shared by all PostD connections, are the
// inventory's connection_limits_t.
//
// Event-loop thread only (cf_io_thread): its entry points check the thread. The destructor runs
// where the last reference goes, on the loop or on a thread that took the loop's objects over
// after the loop stopped. Held by std::shared_ptr: the pending read and every
// insert completion keep the connection alive, so it ends only after its last
// insert has completed. The inventory must outlive it.
class postd_tie_t : public std::enable_shared_from_this<postd_tie_t>, public cf_ipc_link_t {
public:
    using socket_t = cf_local_socket_t;

    // Counts the connection and starts reading. The caller may drop the result.
    static std::shared_ptr<postd_tie_t> create(inventory_t& inventory,
                                               const std::shared_ptr<socket_t>& socket);

    ~postd_tie_t() override;

    const std::string& name() const { return name_; }

    // Numbers of the connections so far; never decremented, never reused.
    static std::uint32_t next_id GUARDED_BY(cf_io_thread);

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void error_occurred(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override;
    bool hold_reading() override;
    // PostD reads nothing from us: a hold cannot block its writes.
    bool receive_while_held() const override { return false; }
    bool may_grow_input(std::uint64_t capacity) override;
    void input_released() override;

private:
    // `peer_user` is the local user at the other end, read once from the socket.
    postd_tie_t(inventory_t& inventory, uid_t peer_user) REQUIRES(cf_io_thread);

    class insert_ticket_t;

    void handle_message(google::protobuf::io::ZeroCopyInputStream* stream) REQUIRES(cf_io_thread);
    void close() REQUIRES(cf_io_thread);
    void log(int level, const std::string& text) const;

    void insert_completed(std::uint64_t bytes) REQUIRES(cf_io_thread);
    // `user_memory_allows`: its user's bytes are down to half of the user's bound.
    bool may_resume(bool user_memory_allows) const REQUIRES(cf_io_thread);
    // Held for the bytes that its user's connections hold rather than for its own inserts.
    bool waits_for_memory() const REQUIRES(cf_io_thread);
    // Its unfinished frame takes memory beyond the small buffer every connection has.
    bool holds_frame_bytes() const;
    // Resumes every held connection that may go on, then watches unfinished frames of each user
    // who still has a connection waiting for memory.
    void resume_held() REQUIRES(cf_io_thread);
    void resume(postd_tie_t* tie) REQUIRES(cf_io_thread);
    // Lets one waiting frame of each user grow past the user's bound when nothing else of that
    // user would free memory.
    void elect_growers() REQUIRES(cf_io_thread);
    void release_growth() REQUIRES(cf_io_thread);
    // Notes for every user whether one of its connections waits for memory; when one begins to,
    // every connection of that user holding frame bytes is held to the frame rule.
    void watch_stalls() REQUIRES(cf_io_thread);
    // Holds this connection's unfinished frame to the frame rule while its user waits.
    void watch_frame() REQUIRES(cf_io_thread);
    void check_frame() REQUIRES(cf_io_thread);
    // Logs a frame that the peer's end cut short: its event is lost.
    void log_cut_frame() const;

    // Constant after construction.
    inventory_t& inventory_;
    connection_limits_t& limits_;
    postd_intake_t& intake_;
    const uid_t user_;
    // The entry of its user, which stays while the user has a connection.
    postd_user_intake_t& user_intake_;
    std::string name_;

    // Event-loop thread only.
    std::size_t inserts_in_flight_ GUARDED_BY(cf_io_thread) = 0;
    // Held because its frame could not grow, rather than after a frame.
    bool waiting_for_memory_ GUARDED_BY(cf_io_thread) = false;
    progress_watch_t frame_watch_ GUARDED_BY(cf_io_thread);
};

}  // namespace ty
