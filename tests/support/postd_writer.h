#pragma once

// A PostD that writes numbered mail events from a thread of its own, for the tests and
// benchmarks that need the daemon busy with mail while they do something else.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "support/mail_events.h"
#include "support/postd_peer.h"

namespace test {

// Writes numbered_mail_event(first) onwards until stopped, `count` events are written, or the
// daemon goes away.
class postd_writer_t {
public:
    postd_writer_t(const std::string& socket_path, std::uint64_t first, std::uint64_t count)
        : postd_(socket_path) {
        thread_ = std::thread([this, first, count] {
            try {
                for (std::uint64_t n = first; n < first + count && !stop_; ++n) {
                    postd_.send(numbered_mail_event(n));
                    ++written_;
                }
            } catch (const std::exception&) {
                // The daemon went away; what was written is what counts.
            }
            finished_ = true;
        });
    }
    ~postd_writer_t() { stop(); }
    postd_writer_t(const postd_writer_t&) = delete;
    postd_writer_t& operator=(const postd_writer_t&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            // A write blocked on a daemon that no longer reads ends when the socket closes.
            ::shutdown(postd_.fd(), SHUT_RDWR);
            thread_.join();
        }
    }
    // Joins without interrupting a write in progress.
    bool wait_finished(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (finished_ && thread_.joinable())
            thread_.join();
        return finished_;
    }
    std::uint64_t written() const { return written_; }

private:
    postd_peer_t postd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> written_{0};
};

}  // namespace test
