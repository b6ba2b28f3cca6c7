#pragma once

// What the fuzz targets share: the log silenced, a connected socket pair whose one end a daemon
// connection adopts, and the loop that runs the event loop until a connection has ended. Their
// stores go to a test::memory_dir_t.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "framework/exit.h"
#include "framework/ipc_link.h"
#include "framework/log.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace fuzz {

inline void silence_log() {
    test::recording_log_t::install_discarding();
    cf_install_protobuf_log_handler();
}

// Reports a broken invariant the way the fuzzer notices: abort with a message.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::abort();
}

// A connected pair: `daemon_fd` goes to the connection under test, `peer` is ours.
struct socket_pair_t {
    int daemon_fd = -1;
    int peer = -1;

    socket_pair_t() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            fail("socketpair");
        daemon_fd = fds[0];
        peer = fds[1];
    }
    // Hands the daemon's end over as a socket of `io`.
    std::shared_ptr<cf_local_socket_t> adopt(boost::asio::io_context& io) {
        auto socket = std::make_shared<cf_local_socket_t>(io);
        socket->assign(boost::asio::local::stream_protocol(), daemon_fd);
        daemon_fd = -1;
        return socket;
    }
    ~socket_pair_t() { close_peer(); }
    socket_pair_t(const socket_pair_t&) = delete;
    socket_pair_t& operator=(const socket_pair_t&) = delete;

    // Reads and drops whatever the connection has sent.
    void drain() {
        char buffer[65536];
        while (::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    void close_peer() {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
        if (daemon_fd >= 0)
            ::close(daemon_fd);
        daemon_fd = -1;
    }
};

// Feeds the input to the connection and then ends our side of the stream, running the event
// loop meanwhile and dropping whatever the connection answers, until `done` holds. Exceptions
// that leave the event loop go to `on_exception` (which may rethrow to fail the run).
template <typename Done, typename OnException>
void pump(boost::asio::io_context& io, socket_pair_t& pair, const std::uint8_t* data,
          std::size_t size, Done done, OnException on_exception) {
    std::size_t sent = 0;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (!finished) {
            if (sent < size) {
                const ssize_t n =
                    ::send(pair.peer, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    sent = size;  // the connection has gone; the rest cannot be delivered
            }
            if (sent == size) {
                ::shutdown(pair.peer, SHUT_WR);
                finished = true;
            }
        }
        if (io.stopped())
            io.restart();
        try {
            io.run_one_for(std::chrono::milliseconds(5));
        } catch (...) {
            on_exception(std::current_exception());
        }
        pair.drain();
        if (std::chrono::steady_clock::now() > deadline)
            fail("the connection did not end within a minute");
    }
}

}  // namespace fuzz
