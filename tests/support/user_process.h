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
#include <thread>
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

// Connections made to a socket by a process of its own running as `uid`, which sends `frame`
// on each and reports how many of them the daemon closed; it holds the others until destroyed.
class user_peer_t {
public:
    user_peer_t(uid_t uid, const std::string& path, int count, const std::string& frame = {})
        : process_(
              uid,
              [&](user_process_t::connections_t& connections) {
                  return connect_and_count(connections, path, count, frame);
              },
              std::chrono::seconds(120)) {}

    // How many connections the daemon closed, once they have all been made and none was closed
    // for a second; -1 when the process could not connect.
    int closed() { return process_.report(); }

private:
    static int connect_and_count(user_process_t::connections_t& connections,
                                 const std::string& path, int count, const std::string& frame) {
        for (int i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<unix_client_t>(path));
            if (!frame.empty())
                write_all(connections.back()->fd(), frame.data(), frame.size());
        }
        int closed = 0;
        auto changed = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - changed < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int now_closed = static_cast<int>(hung_up(connections));
            if (now_closed != closed) {
                closed = now_closed;
                changed = std::chrono::steady_clock::now();
            }
        }
        return closed;
    }

    user_process_t process_;
};

// Both sockets of a daemon crowded by connections of several local users, each socket's made
// by a user_peer_t: user 65534 makes `per_user` connections to each socket, then user 65533 as
// many, then user 65532 makes `latecomers` to each, each user once the one before is counted;
// fill_with_root() adds root's. Held until destroyed. Takes root; the folders above the sockets
// must let the users through.
class socket_crowd_t {
public:
    // Connections, by socket.
    struct per_socket_t {
        int postd = 0;
        int clients = 0;
    };

    socket_crowd_t(const std::string& postd_path, const std::string& client_path, int per_user,
                   int latecomers)
        : postd_path_(postd_path), client_path_(client_path) {
        for (uid_t uid : {65534u, 65533u}) {
            const std::size_t first = peers_.size();
            for (const std::string* path : {&postd_path_, &client_path_})
                peers_.push_back(std::make_unique<user_peer_t>(uid, *path, per_user));
            const per_socket_t closed = count(first);
            users_closed_.postd += closed.postd;
            users_closed_.clients += closed.clients;
        }
        const std::size_t first = peers_.size();
        for (const std::string* path : {&postd_path_, &client_path_})
            peers_.push_back(std::make_unique<user_peer_t>(65532, *path, latecomers));
        latecomers_closed_ = count(first);
        held_ = {2 * per_user + latecomers - users_closed_.postd - latecomers_closed_.postd,
                 2 * per_user + latecomers - users_closed_.clients - latecomers_closed_.clients};
    }
    socket_crowd_t(const socket_crowd_t&) = delete;
    socket_crowd_t& operator=(const socket_crowd_t&) = delete;

    // Root makes `postd` connections to the PostD socket and `clients` to the client socket;
    // returns how many of them the daemon closed.
    per_socket_t fill_with_root(int postd, int clients) {
        const std::size_t first = peers_.size();
        peers_.push_back(std::make_unique<user_peer_t>(0, postd_path_, postd));
        peers_.push_back(std::make_unique<user_peer_t>(0, client_path_, clients));
        const per_socket_t closed = count(first);
        held_.postd += postd - closed.postd;
        held_.clients += clients - closed.clients;
        return closed;
    }

    // How many connections the daemon closed: of the two users together, and of user 65532.
    per_socket_t users_closed() const { return users_closed_; }
    per_socket_t latecomers_closed() const { return latecomers_closed_; }
    // The connections the crowd holds open.
    per_socket_t held() const { return held_; }
    // False when a peer could not connect; what it made is not counted.
    bool connected() const { return connected_; }

private:
    // How many connections of the peers from `first` on the daemon closed, PostD and client
    // socket in turn.
    per_socket_t count(std::size_t first) {
        per_socket_t closed;
        for (std::size_t i = first; i < peers_.size(); ++i) {
            const int n = peers_[i]->closed();
            if (n < 0) {
                connected_ = false;
                continue;
            }
            ((i - first) % 2 ? closed.clients : closed.postd) += n;
        }
        return closed;
    }

    const std::string postd_path_;
    const std::string client_path_;
    std::vector<std::unique_ptr<user_peer_t>> peers_;
    per_socket_t users_closed_;
    per_socket_t latecomers_closed_;
    per_socket_t held_;
    bool connected_ = true;
};

}  // namespace test
