#pragma once

// Blocking, length-prefixed message I/O for test peers: a 4-byte length in host
// order, then the serialized message.

#include <google/protobuf/message_lite.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

using namespace std::chrono_literals;

inline void write_all(int fd, const void* data, size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(fd, p, size);
        if (n < 0)
            throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// The four bytes that announce a body of `length` bytes.
inline std::string frame_header(std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

inline std::string frame(const std::string& body) {
    return frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

inline void write_frame(int fd, const google::protobuf::MessageLite& message) {
    const std::string bytes = frame(message.SerializeAsString());
    write_all(fd, bytes.data(), bytes.size());
}

enum class read_result_t { ok, timeout, closed };

// Reads exactly `size` bytes, waiting at most `timeout` in all.
inline read_result_t read_exact(int fd, char* out, size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return read_result_t::timeout;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return read_result_t::timeout;
        ssize_t n = ::read(fd, out, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return read_result_t::closed;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return read_result_t::ok;
}

inline read_result_t read_frame(int fd, std::string& body,
                                std::chrono::milliseconds timeout = 10s) {
    uint32_t size = 0;
    auto r = read_exact(fd, reinterpret_cast<char*>(&size), sizeof size, timeout);
    if (r != read_result_t::ok)
        return r;
    body.assign(size, '\0');
    return read_exact(fd, body.data(), size, timeout);
}

// Reads one message; throws when none arrives in time or it does not parse.
template <class Message>
Message read_message(int fd, std::chrono::milliseconds timeout = 10s) {
    std::string body;
    switch (read_frame(fd, body, timeout)) {
        case read_result_t::timeout:
            throw std::runtime_error("no message in time");
        case read_result_t::closed:
            throw std::runtime_error("peer closed the connection");
        case read_result_t::ok:
            break;
    }
    Message message;
    if (!message.ParseFromString(body))
        throw std::runtime_error("message does not parse");
    return message;
}

// True when the peer closes the connection within `timeout` (data before it is skipped).
inline bool wait_closed(int fd, std::chrono::milliseconds timeout = 10s) {
    std::string body;
    for (;;) {
        switch (read_frame(fd, body, timeout)) {
            case read_result_t::closed:
                return true;
            case read_result_t::timeout:
                return false;
            case read_result_t::ok:
                break;
        }
    }
}

// A connected Unix stream socket, closed on destruction.
class unix_client_t {
public:
    explicit unix_client_t(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("path too long");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int e = errno;
            ::close(fd_);
            throw std::runtime_error("connect " + path + ": " + std::strerror(e));
        }
    }
    // Takes over a socket connected elsewhere, by another process say.
    explicit unix_client_t(int connected_fd) noexcept : fd_(connected_fd) {}
    ~unix_client_t() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    unix_client_t(const unix_client_t&) = delete;
    unix_client_t& operator=(const unix_client_t&) = delete;

    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Sends `bytes` on `fd` as far as the socket takes them within `patience`; false when the
// daemon closed the connection or took too little.
inline bool send_within(int fd, const std::string& bytes, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd writable{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) == 0)
            return false;
    }
    return true;
}

// Whether the daemon has closed the connection on `fd`.
inline bool hung_up(int fd) {
    pollfd end{fd, POLLRDHUP, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// How many of `connections` the daemon has closed.
inline std::size_t hung_up(const std::vector<std::unique_ptr<unix_client_t>>& connections) {
    std::vector<pollfd> ends;
    for (const auto& connection : connections)
        ends.push_back({connection->fd(), POLLRDHUP, 0});
    ::poll(ends.data(), ends.size(), 0);
    return static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [](const pollfd& end) {
        return (end.revents & (POLLRDHUP | POLLHUP)) != 0;
    }));
}

}  // namespace test
