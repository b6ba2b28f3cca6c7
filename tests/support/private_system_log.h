#pragma once

// A system log socket at /dev/log that belongs to one test. Where the test may make a mount
// namespace (it runs as root), the calling thread moves into a new one with an empty tmpfs on
// /dev for the helper's lifetime, so no logger of the machine and no test running in parallel is
// disturbed; a daemon forked meanwhile from this thread keeps that /dev. Without a namespace the
// socket is bound at the real /dev/log, but only where no system logger has one. Otherwise the
// test is to be skipped with skip_reason().

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace test {

class private_system_log_t {
public:
    private_system_log_t() {
        if (!enter_namespace() && !reason_.empty())
            return;
        bind_socket();
    }

    ~private_system_log_t() {
        if (fd_ >= 0)
            ::close(fd_);
        if (saved_namespace_ >= 0) {
            // Joining a mount namespace moves to its root; the working directory is restored.
            ::setns(saved_namespace_, CLONE_NEWNS);
            ::close(saved_namespace_);
            if (saved_cwd_ >= 0 && ::fchdir(saved_cwd_) != 0) {
                // Nothing better to do in a destructor: relative paths now start at the root.
            }
        } else if (inode_ != 0) {
            struct stat current {};
            if (::lstat(path, &current) == 0 && current.st_ino == inode_)
                ::unlink(path);
        }
        if (saved_cwd_ >= 0)
            ::close(saved_cwd_);
    }

    private_system_log_t(const private_system_log_t&) = delete;
    private_system_log_t& operator=(const private_system_log_t&) = delete;

    // Empty when the socket is in place.
    const std::string& skip_reason() const { return reason_; }

    // The next record sent by process `pid` (others may log too); empty after 30 s without one.
    std::string receive(pid_t pid) {
        const std::string sender = "[" + std::to_string(pid) + "]: ";
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::string();
            std::string record(buffer, static_cast<std::size_t>(n));
            if (record.find(sender) != std::string::npos)
                return record;
        }
    }

    // The next record of `pid` that contains `text`, skipping others.
    std::string receive_containing(pid_t pid, const std::string& text) {
        for (;;) {
            std::string record = receive(pid);
            if (record.empty() || record.find(text) != std::string::npos)
                return record;
        }
    }

    static constexpr char path[] = "/dev/log";

private:
    // False without a namespace; the reason is set only when the fallback is not possible either.
    bool enter_namespace() {
        saved_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int saved = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (saved < 0 || ::unshare(CLONE_NEWNS) != 0) {
            const std::string why = std::string("no mount namespace: ") + std::strerror(errno);
            if (saved >= 0)
                ::close(saved);
            return fallback(why);
        }
        saved_namespace_ = saved;
        // Private first, or the tmpfs would show up in the namespace we came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
            reason_ = std::string("cannot mount a private /dev: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    bool fallback(const std::string& why) {
        struct stat existing {};
        if (::lstat(path, &existing) == 0)
            reason_ = why + "; " + path + " belongs to a system logger";
        return false;
    }

    void bind_socket() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            reason_ = std::string("cannot bind ") + path + ": " + std::strerror(errno);
            return;
        }
        struct stat bound {};
        ::lstat(path, &bound);
        inode_ = bound.st_ino;
        ::chmod(path, 0666);
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    int fd_ = -1;
    int saved_namespace_ = -1;
    int saved_cwd_ = -1;
    ino_t inode_ = 0;
    std::string reason_;
};

}  // namespace test
