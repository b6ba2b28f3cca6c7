#pragma once

// A PostD frame that trickles: it announces nearly the largest size, sends half of it at once,
// then a few bytes now and then, as a peer would that wants to hold the daemon's memory without
// ever being silent.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/frame_io.h"

namespace test {

// A frame that announces nearly the largest size and stops after 33 MiB: the daemon's read
// buffer for it has grown to the frame's whole size by then, all the memory the PostD intake of
// one user may hold.
inline std::string trickled_frame_start() {
    const std::uint32_t length = (64u << 20) - 100;
    std::string start(reinterpret_cast<const char*>(&length), sizeof length);
    start.append(33u << 20, 't');
    return start;
}

// Sends `piece` bytes of the frame above every `pause` until the daemon closes the connection or
// `stop` is set.
inline void trickle_after_start(int fd, std::size_t piece, std::chrono::milliseconds pause,
                                const std::atomic<bool>& stop) {
    const std::string bytes(piece, 't');
    const auto step = std::chrono::milliseconds(50);
    while (!stop) {
        for (auto slept = std::chrono::milliseconds(0); slept < pause && !stop; slept += step)
            std::this_thread::sleep_for(step);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EINTR)
            return;
    }
}

// A PostD connection of the caller's own user that trickles as above from a thread of its own.
class trickler_t {
public:
    trickler_t(const std::string& socket_path, std::size_t piece, std::chrono::milliseconds pause)
        : connection_(socket_path), thread_([this, piece, pause] {
              const std::string start = trickled_frame_start();
              try {
                  write_all(connection_.fd(), start.data(), start.size());
              } catch (const std::exception&) {
                  return;  // closed by the daemon before the frame's start was in
              }
              started_ = true;
              trickle_after_start(connection_.fd(), piece, pause, stop_);
          }) {}
    ~trickler_t() {
        stop_ = true;
        ::shutdown(connection_.fd(), SHUT_RDWR);
        thread_.join();
    }
    trickler_t(const trickler_t&) = delete;
    trickler_t& operator=(const trickler_t&) = delete;

    int fd() const { return connection_.fd(); }

    // Waits until the daemon has taken the frame's start but what the socket still holds; false
    // when it has not within `timeout`.
    bool wait_started(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!started_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started_;
    }

private:
    unix_client_t connection_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::thread thread_;
};

}  // namespace test
