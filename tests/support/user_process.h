#pragma once

// Connections made by a process of its own running as another local user, so that the daemon
// sees that user at their other ends. Making it takes root.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/frame_io.h"

namespace test {

class user_process_t {
public:
    using connections_t = std::vector<std::unique_ptr<unix_client_t>>;
    // Runs in the child as the user: makes the connections into the vector given and returns
    // what report() is to give back. Throwing reports -1.
    using work_t = std::function<int(connections_t&)>;

    // The child holds what `work` made until this is destroyed, or `lifetime` passes should the
    // test never get there. report() gives -1 when it could not become `uid`.
    user_process_t(uid_t uid, const work_t& work,
                   std::chrono::seconds lifetime = std::chrono::seconds(600)) {
        int report[2], release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            // Another process's release would wait for this one to end as well.
            for (int fd : release_ends())
                ::close(fd);
            ::alarm(static_cast<unsigned>(lifetime.count()));
            int result = -1;
            connections_t connections;
            try {
                if (::setuid(uid) == 0)
                    result = work(connections);
            } catch (const std::exception&) {
                result = -1;
            }
            (void)!::write(report[1], &result, sizeof result);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        report_ = report[0];
        release_ = release[1];
        release_ends().push_back(release_);
    }
    // Every connection of the child is closed before this returns.
    ~user_process_t() {
        auto& ends = release_ends();
        ends.erase(std::remove(ends.begin(), ends.end(), release_), ends.end());
        ::close(release_);
        ::close(report_);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    user_process_t(const user_process_t&) = delete;
    user_process_t& operator=(const user_process_t&) = delete;

    // What the child's work returned, once it has; -1 when it failed. Once only.
    int report() {
        int result = -1;
        if (::read(report_, &result, sizeof result) != sizeof result)
            return -1;
        return result;
    }

private:
    // The write ends of the release pipes of the processes alive, which every later child
    // inherits: a child holding one would keep that process from seeing its release.
    static std::vector<int>& release_ends() {
        static std::vector<int> ends;
        return ends;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int release_ = -1;
};

// One byte with room for one descriptor beside it, as a Unix socket passes descriptors.
struct descriptor_message_t {
    descriptor_message_t() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    descriptor_message_t(const descriptor_message_t&) = delete;
    descriptor_message_t& operator=(const descriptor_message_t&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

// Sends `fd` over the Unix socket `channel` as one message.
inline void send_descriptor(int channel, int fd) {
    descriptor_message_t sent_message;
    msghdr& message = sent_message.message;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    ssize_t sent;
    do
        sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != 1)
        throw std::runtime_error(std::string("sendmsg: ") + std::strerror(errno));
}

// A descriptor that send_descriptor sent on `channel`; nothing when none comes within `timeout`
// or the sender closed its end. Throws when this process has no descriptor free to take it.
inline std::unique_ptr<unix_client_t> receive_descriptor(int channel,
                                                         std::chrono::milliseconds timeout) {
    pollfd readable{channel, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&readable, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return nullptr;
    int fd = -1;
    descriptor_message_t received;
    msghdr& message = received.message;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1)
        return nullptr;
    if ((message.msg_flags & MSG_CTRUNC) != 0)
        throw std::runtime_error("a descriptor was handed over but could not be received");
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(sizeof fd))
        return nullptr;
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return std::make_unique<unix_client_t>(fd);
}

// `count` connections to `socket_path` made by a process of its own running as `uid`, each handed
// to this process as soon as it is made, and `made` called with it here: the daemon sees `uid`
// at their other ends (the kernel records who connected), while the test owns and drives them,
// and closing one here ends it. Takes root; the folders above the socket must let `uid` through.
// Throws when the process could not make them all, none arriving for `patience`.
inline std::vector<std::unique_ptr<unix_client_t>> connect_as_user(
    uid_t uid, const std::string& socket_path, std::size_t count,
    const std::function<void(unix_client_t&)>& made = {},
    std::chrono::seconds patience = std::chrono::seconds(20)) {
    // Declared first, so that our end of the channel is closed before the process is waited for:
    // a child blocked in handing over a connection then fails instead of waiting for good.
    std::optional<user_process_t> process;
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
        throw std::runtime_error("socketpair failed");
    auto ours = std::make_unique<unix_client_t>(channel[0]);
    auto theirs = std::make_unique<unix_client_t>(channel[1]);
    process.emplace(uid, [&](user_process_t::connections_t&) {
        // In the child: its copy of our end would keep the channel open when ours goes, and its
        // own end closes when it has made them all or failed, so that we stop waiting.
        ours.reset();
        const std::unique_ptr<unix_client_t> end = std::move(theirs);
        for (std::size_t i = 0; i < count; ++i) {
            const unix_client_t connection(socket_path);
            send_descriptor(end->fd(), connection.fd());
        }
        return 1;
    });
    theirs.reset();
    std::vector<std::unique_ptr<unix_client_t>> connections;
    while (connections.size() < count) {
        auto connection = receive_descriptor(ours->fd(), patience);
        if (!connection)
            throw std::runtime_error("the process of user " + std::to_string(uid) + " made " +
                                     std::to_string(connections.size()) + " of " +
                                     std::to_string(count) + " connections");
        if (made)
            made(*connection);
        connections.push_back(std::move(connection));
    }
    if (process->report() != 1)
        throw std::runtime_error("the process of user " + std::to_string(uid) + " failed");
    return connections;
}

}  // namespace test
