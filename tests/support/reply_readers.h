#pragma once

// Client connections that take their replies slowly: a few bytes now and then, as a reader
// would that wants the daemon to hold its replies without ever being silent, and then the rest
// at full speed to see that they arrive whole.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/frame_io.h"
#include "tallyd_client_ipc.pb.h"

namespace test {

// Reads one reply on each of `connections` from a thread of its own: at most `slow_bytes` from
// each every `pause`, until finish(), then as fast as they come. Gives up at `deadline`.
class reply_readers_t {
public:
    reply_readers_t(const std::vector<std::unique_ptr<unix_client_t>>& connections,
                    std::size_t slow_bytes, std::chrono::milliseconds pause,
                    std::chrono::steady_clock::time_point deadline)
        : connections_(connections), replies_(connections.size()) {
        thread_ =
            std::thread([this, slow_bytes, pause, deadline] { read(slow_bytes, pause, deadline); });
    }
    ~reply_readers_t() { finish(); }
    reply_readers_t(const reply_readers_t&) = delete;
    reply_readers_t& operator=(const reply_readers_t&) = delete;

    // Reads the rest at full speed; returns once every reply is whole or its connection closed,
    // or the deadline passed.
    void finish() {
        full_speed_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    // After finish(): the reply on connection `i`, nothing when it did not come whole.
    std::optional<ty::ServerMessage> reply(std::size_t i) const {
        const std::string& bytes = replies_[i].bytes;
        if (!whole(bytes))
            return std::nullopt;
        ty::ServerMessage message;
        if (!message.ParseFromArray(bytes.data() + 4, static_cast<int>(bytes.size() - 4)))
            return std::nullopt;
        return message;
    }
    bool closed(std::size_t i) const { return replies_[i].closed; }
    // Bytes taken from all connections before finish().
    std::uint64_t taken_slowly() const { return taken_slowly_; }

private:
    struct reply_t {
        std::string bytes;
        bool closed = false;
    };

    static bool whole(const std::string& bytes) {
        if (bytes.size() < 4)
            return false;
        std::uint32_t length;
        std::memcpy(&length, bytes.data(), sizeof length);
        return bytes.size() - 4 >= length;
    }

    // Takes what the socket has, `limit` bytes at most; false when the connection closed.
    bool take(std::size_t i, std::size_t limit, std::vector<char>& buffer) {
        reply_t& reply = replies_[i];
        std::size_t taken = 0;
        while (taken < limit && !whole(reply.bytes)) {
            const ssize_t n = ::recv(connections_[i]->fd(), buffer.data(),
                                     std::min(buffer.size(), limit - taken), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0)
                return false;
            reply.bytes.append(buffer.data(), static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        }
        if (!full_speed_)
            taken_slowly_ += taken;
        return true;
    }

    void read(std::size_t slow_bytes, std::chrono::milliseconds pause,
              std::chrono::steady_clock::time_point deadline) {
        std::vector<char> buffer(1 << 20);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool fast = full_speed_;
            std::vector<pollfd> pending;
            for (std::size_t i = 0; i < replies_.size(); ++i) {
                reply_t& reply = replies_[i];
                if (reply.closed || whole(reply.bytes))
                    continue;
                reply.closed = !take(i, fast ? SIZE_MAX : slow_bytes, buffer);
                if (!reply.closed && !whole(reply.bytes))
                    pending.push_back({connections_[i]->fd(), POLLIN, 0});
            }
            if (pending.empty())
                return;
            if (fast) {
                ::poll(pending.data(), pending.size(), 20);
                continue;
            }
            const auto next = std::chrono::steady_clock::now() + pause;
            while (!full_speed_ && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::vector<std::unique_ptr<unix_client_t>>& connections_;
    std::vector<reply_t> replies_;
    std::atomic<bool> full_speed_{false};
    std::atomic<std::uint64_t> taken_slowly_{0};
    std::thread thread_;
};

}  // namespace test
