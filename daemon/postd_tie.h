#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "framework/ipc_link.h"

namespace ty {

class inventory_t;

// One accepted connection on the PostD socket. PostD sends one mail event per
// frame; each is handed to the current incident store. Nothing is ever sent
// back on this channel.
//
// Event-loop thread only. Held by std::shared_ptr: the pending read and every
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
    static std::uint32_t next_id;

    // Events of one connection handed to the store and not yet completed. At this bound the
    // connection stops reading until half of them are done: PostD then waits in its socket
    // instead of the daemon queueing a burst of any size in memory. Nothing is lost.
    static constexpr std::size_t max_inserts_in_flight = 256;
    // The same for the bytes that all PostD connections together make the daemon hold: events
    // handed to the store and frames still arriving. Past this bound every PostD connection
    // stops reading at its next frame, and all go on once half of it is free; a frame still
    // arriving grows only while it fits, except for one at a time, so that frames keep
    // completing when nothing else would free memory. PostD waits in its sockets; no connection
    // is closed for memory.
    static constexpr std::uint64_t max_queued_insert_bytes = 0x4000000;
    // The one frame that grows past the bound must make progress: a connection that sends none
    // of it for this long while others wait is closed.
    static constexpr std::chrono::seconds max_growth_stall{10};

    // Bytes of the events of all PostD connections handed to the store and not yet completed.
    static std::uint64_t queued_insert_bytes() { return queued_insert_bytes_; }
    // Bytes PostD makes the daemon hold: those events and the read buffers of the PostD
    // connections.
    static std::uint64_t held_bytes();

protected:
    void message_received(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void error_occurred(const boost::system::error_code& ec) override;
    std::shared_ptr<cf_ipc_link_t> shared_link() override;
    bool hold_reading() override;
    // PostD reads nothing from us: a hold cannot block its writes.
    bool receive_while_held() const override { return false; }
    bool may_grow_input(std::uint64_t capacity) override;

private:
    explicit postd_tie_t(inventory_t& inventory);

    class insert_ticket_t;

    void handle_message(google::protobuf::io::ZeroCopyInputStream* stream);
    void close();
    void log(int level, const std::string& text) const;

    void insert_completed(std::uint64_t bytes);
    bool may_resume() const;
    // Resumes every held connection that may go on.
    static void resume_held();
    static void elect_grower();
    void become_grower();
    void watch_growth(std::uint64_t received);
    void release_growth();

    inventory_t& inventory_;
    std::string name_;
    std::size_t inserts_in_flight_ = 0;
    // Held because its frame could not grow, rather than after a frame.
    bool waiting_for_memory_ = false;
    std::unique_ptr<boost::asio::steady_timer> growth_watch_;
    static std::uint64_t queued_insert_bytes_;
    // Connections whose reading is held, whatever the reason.
    static std::set<postd_tie_t*> held_;
    // The connection whose frame may grow past the bound, if any.
    static postd_tie_t* grower_;
};

}  // namespace ty
