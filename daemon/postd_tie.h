#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "framework/io_thread.h"
#include "framework/ipc_link.h"
#include "framework/thread_annotations.h"

namespace ty {

class connection_limits_t;
class inventory_t;
struct postd_intake_t;

// One accepted connection on the PostD socket. PostD sends one mail event per
// frame; each is handed to the current incident store. Nothing is ever sent
// back on this channel. What PostD can make the daemon hold is bounded; the bounds, and the
// intake state shared by all PostD connections, are the inventory's connection_limits_t.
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
    explicit postd_tie_t(inventory_t& inventory) REQUIRES(cf_io_thread);

    class insert_ticket_t;

    void handle_message(google::protobuf::io::ZeroCopyInputStream* stream) REQUIRES(cf_io_thread);
    void close() REQUIRES(cf_io_thread);
    void log(int level, const std::string& text) const;

    void insert_completed(std::uint64_t bytes) REQUIRES(cf_io_thread);
    bool may_resume() const REQUIRES(cf_io_thread);
    // Held for the bytes that all connections hold rather than for its own inserts.
    bool waits_for_memory() const REQUIRES(cf_io_thread);
    // Its unfinished frame takes memory beyond the small buffer every connection has.
    bool holds_frame_bytes() const;
    // Resumes every held connection that may go on, then watches for stalled frames while any
    // still waits for memory.
    void resume_held() REQUIRES(cf_io_thread);
    void resume(postd_tie_t* tie) REQUIRES(cf_io_thread);
    void elect_grower() REQUIRES(cf_io_thread);
    void release_growth() REQUIRES(cf_io_thread);
    bool someone_waits() const REQUIRES(cf_io_thread);
    // Notes whether some connection waits for memory; when one begins to, every connection
    // holding frame bytes is watched.
    void watch_stalls() REQUIRES(cf_io_thread);
    // Closes this connection once its frame has taken no bytes for the stall time while others
    // wait for memory.
    void watch_stall() REQUIRES(cf_io_thread);
    void arm_stall_watch() REQUIRES(cf_io_thread);
    void check_stall(const boost::system::error_code& ec);

    // Constant after construction.
    inventory_t& inventory_;
    connection_limits_t& limits_;
    postd_intake_t& intake_;
    std::string name_;

    // Event-loop thread only.
    std::size_t inserts_in_flight_ GUARDED_BY(cf_io_thread) = 0;
    // Held because its frame could not grow, rather than after a frame.
    bool waiting_for_memory_ GUARDED_BY(cf_io_thread) = false;
    std::unique_ptr<boost::asio::steady_timer> stall_watch_ GUARDED_BY(cf_io_thread);
    bool stall_watched_ GUARDED_BY(cf_io_thread) = false;
};

}  // namespace ty
