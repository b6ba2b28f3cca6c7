#pragma once

// A minimal KeelD for in-process tests of the control link: a socketpair whose
// one end is handed to the daemon's link and whose other end the test drives
// frame by frame, while it runs the daemon's io_context in small steps.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "error.pb.h"
#include "keeld_tallyd_ipc.pb.h"
#include "support/frame_io.h"

namespace test {

class keeld_peer_t {
public:
    keeld_peer_t() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        peer_fd_ = pair[0];
        daemon_fd_ = pair[1];
    }
    ~keeld_peer_t() {
        close_peer();
        // Owned by the link once adopted; closed here only when never handed over.
        if (daemon_fd_ >= 0)
            ::close(daemon_fd_);
    }
    keeld_peer_t(const keeld_peer_t&) = delete;
    keeld_peer_t& operator=(const keeld_peer_t&) = delete;

    // The end for the daemon's link; the link owns it from then on.
    int take_daemon_fd() {
        const int fd = daemon_fd_;
        daemon_fd_ = -1;
        return fd;
    }
    int fd() const { return peer_fd_; }
    void close_peer() {
        if (peer_fd_ >= 0)
            ::close(peer_fd_);
        peer_fd_ = -1;
    }

    void send(const ov::Keeld2TallyDMessage& message) { write_frame(peer_fd_, message); }
    void send_raw(const std::string& bytes) { write_all(peer_fd_, bytes.data(), bytes.size()); }

    bool readable() const {
        pollfd p{peer_fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Runs the loop until the daemon has written a frame, then reads it.
    ov::TallyD2KeeldMessage receive(boost::asio::io_context& io,
                                    std::chrono::milliseconds timeout = 10s) {
        if (!run_until(
                io, [this] { return readable(); }, timeout))
            throw std::runtime_error("no message from the daemon in time");
        return read_message<ov::TallyD2KeeldMessage>(peer_fd_, timeout);
    }

    // Runs the loop in small steps until `done` holds or `timeout` passes.
    static bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Runs the loop until a handler throws the ov::ErrorCode that ends the
    // process; returns it, or nothing when none was thrown in time.
    static std::optional<int> run_until_exit(boost::asio::io_context& io,
                                             std::chrono::milliseconds timeout = 10s) {
        std::optional<int> status;
        try {
            run_until(
                io, [] { return false; }, timeout);
        } catch (ov::ErrorCode code) {
            status = code;
        }
        return status;
    }

private:
    int peer_fd_ = -1;
    int daemon_fd_ = -1;
};

}  // namespace test
