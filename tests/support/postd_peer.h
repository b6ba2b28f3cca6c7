#pragma once

// A PostD of the daemon's PostD socket, and the frames it writes: one EVENT_NOTIFICATION per
// mail event. The daemon never answers on this socket.

#include <chrono>
#include <cstddef>
#include <string>

#include "event.pb.h"
#include "support/frame_io.h"
#include "support/mail_events.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

inline std::string postd_frame(const ty::MailEvent& event) {
    return frame(postd_notification(event).SerializeAsString());
}

// The frames of `count` events, `make`(0) to `make`(count - 1), as one buffer to write in one
// go.
template <typename Make>
std::string postd_stream(std::size_t count, Make make) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i)
        bytes += postd_frame(make(i));
    return bytes;
}

class postd_peer_t {
public:
    explicit postd_peer_t(const std::string& path) : socket_(path) {}

    void send(const ty::MailEvent& event) { write_frame(socket_.fd(), postd_notification(event)); }
    void send_raw(const std::string& bytes) { write_all(socket_.fd(), bytes.data(), bytes.size()); }
    // True when the daemon closes the connection within `timeout`.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::wait_closed(socket_.fd(), timeout);
    }
    void close() { socket_.close(); }
    int fd() const { return socket_.fd(); }

private:
    unix_client_t socket_;
};

}  // namespace test
