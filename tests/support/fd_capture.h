#pragma once

// Test helpers for output that goes to a descriptor (standard error, a log pipe) and for
// environment variables.

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace test {

// Sends everything written to `fd` (standard error by default) into a temporary file for the
// lifetime of the object, then restores the descriptor.
class fd_capture_t {
public:
    explicit fd_capture_t(int fd = 2) : fd_(fd) {
        char name[] = "/tmp/tallyd-capture-XXXXXX";
        file_ = ::mkstemp(name);
        if (file_ < 0)
            throw std::runtime_error("mkstemp failed");
        ::unlink(name);
        saved_ = ::dup(fd_);
        if (saved_ < 0 || ::dup2(file_, fd_) < 0)
            throw std::runtime_error("cannot redirect descriptor");
    }
    ~fd_capture_t() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::close(file_);
    }
    fd_capture_t(const fd_capture_t&) = delete;
    fd_capture_t& operator=(const fd_capture_t&) = delete;

    // Everything written so far.
    std::string text() const {
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

// Sets (or, with nullopt, removes) an environment variable and restores it on destruction.
class scoped_env_t {
public:
    scoped_env_t(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~scoped_env_t() { set(old_); }
    scoped_env_t(const scoped_env_t&) = delete;
    scoped_env_t& operator=(const scoped_env_t&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> old_;
};

// A file path that a threadsafe death test's child shares with its parent. The child runs the test
// again from its start, so the parent's path travels in the environment variable `variable`;
// only the parent creates (and owns through `dir`) the directory. The parent unsets the variable
// when done.
inline std::string death_test_shared_path(const char* variable, std::unique_ptr<temp_dir_t>& dir) {
    if (const char* path = std::getenv(variable))
        return path;
    dir = std::make_unique<temp_dir_t>();
    const std::string path = *dir / "shared";
    ::setenv(variable, path.c_str(), 1);
    return path;
}

}  // namespace test
