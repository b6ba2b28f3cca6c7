#pragma once

#include <unistd.h>

// Owns one file descriptor and closes it when it goes out of scope, so that every path out of a
// function that opened a file, exceptions included, releases the descriptor.
// Not thread-safe; one owner at a time.
class cf_fd_guard_t {
public:
    explicit cf_fd_guard_t(int fd = -1) noexcept : fd_(fd) {}
    ~cf_fd_guard_t() { reset(); }

    cf_fd_guard_t(const cf_fd_guard_t&) = delete;
    cf_fd_guard_t& operator=(const cf_fd_guard_t&) = delete;

    cf_fd_guard_t(cf_fd_guard_t&& other) noexcept : fd_(other.release()) {}
    cf_fd_guard_t& operator=(cf_fd_guard_t&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }

    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};
