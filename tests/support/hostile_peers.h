#pragma once

// What the hostile-client scenarios share: a store written before the daemon starts on it,
// the daemon's memory as the kernel counts it, frames built by hand, and a raised descriptor
// limit for scenarios with many connections.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "event.pb.h"
#include "event_report.pb.h"
#include "store/sqlite_database.h"
#include "support/client_peer.h"
#include "support/frame_io.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/proc_status.h"
#include "support/user_process.h"
#include "tallyd_client_ipc.pb.h"

namespace test {

// Writes `count` numbered mail events, each with `padding` bytes of message id, into the
// store file a daemon opens first in `store_dir`: the store's own insert code in large
// transactions, so that a scenario starts on thousands of events within a second.
inline void write_store(const std::string& store_dir, std::uint64_t count,
                        std::size_t padding = 0) {
    boost::filesystem::create_directories(store_dir);
    ty::store::sqlite_database_t database(store_dir + "/events.db");
    const std::uint64_t batch = 5000;
    for (std::uint64_t first = 0; first < count; first += batch) {
        database.begin_transaction();
        for (std::uint64_t n = first; n < std::min(count, first + batch); ++n) {
            ty::MailEvent event = numbered_mail_event(n);
            if (padding != 0)
                event.set_message_id(std::string(padding, static_cast<char>('a' + n % 26)));
            database.insert_mail_event(event);
        }
        database.commit_transaction();
    }
}

// The daemon's memory in kB as /proc shows it: VmRSS and VmSize now, VmHWM and VmPeak the
// highest values so far.
struct memory_t {
    std::uint64_t rss = 0;
    std::uint64_t size = 0;
    std::uint64_t peak_rss = 0;
    std::uint64_t peak_size = 0;
};

inline memory_t memory_of(pid_t pid) {
    return {proc_status_kb(pid, "VmRSS"), proc_status_kb(pid, "VmSize"),
            proc_status_kb(pid, "VmHWM"), proc_status_kb(pid, "VmPeak")};
}

constexpr std::uint64_t mib_in_kb = 1024;

// The daemon inherits the limit: many connections need more descriptors than the usual soft
// limit of 1024.
inline bool raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// Caps the address space of a running process, as `ulimit -v` would have from its start; false
// when the cap cannot be set.
inline bool limit_address_space(pid_t pid, rlim_t bytes) {
    const rlimit limit{bytes, bytes};
    return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

// Opens `count` client connections with a small receive buffer; each sends `request` with
// serial 1 and never reads.
inline std::vector<std::unique_ptr<unix_client_t>> silent_clients(const std::string& socket_path,
                                                                  int count,
                                                                  ty::ClientMessage request) {
    request.set_serial(1);
    const std::string bytes = frame(request.SerializeAsString());
    std::vector<std::unique_ptr<unix_client_t>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<unix_client_t>(socket_path));
        const int size = 4096;
        ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        write_all(clients.back()->fd(), bytes.data(), bytes.size());
    }
    return clients;
}

// Silent clients as silent_clients makes them, made by a process of its own running as `uid`
// (which takes root), so that the daemon sees another local user at their other ends; held
// until destroyed. The folders above `socket_path` must let that user through.
class silent_clients_of_user_t {
public:
    silent_clients_of_user_t(uid_t uid, const std::string& socket_path, int count,
                             const ty::ClientMessage& request)
        : process_(uid, [&](user_process_t::connections_t& connections) {
              connections = silent_clients(socket_path, count, request);
              return 1;
          }) {}

    // Waits until every connection is made and its request written; false when they could not be.
    bool ready() { return process_.report() == 1; }

private:
    user_process_t process_;
};

// The first `sent` bytes of a frame of `length` bytes of body, its length included: a frame
// that the daemon holds unfinished.
inline std::string unfinished_frame(std::uint32_t length, std::size_t sent) {
    std::string start(reinterpret_cast<const char*>(&length), sizeof length);
    start.append(sent - start.size(), 'u');
    return start;
}

// `count` client connections made as `uid` (which takes root), each holding the first `sent`
// bytes of a frame of `length`, or what its socket took of them within 5 s.
inline std::vector<std::unique_ptr<unix_client_t>> unfinished_frames_of_user(
    uid_t uid, const std::string& socket_path, std::size_t count, std::uint32_t length,
    std::size_t sent) {
    const std::string start = unfinished_frame(length, sent);
    return connect_as_user(uid, socket_path, count, [&](unix_client_t& connection) {
        send_within(connection.fd(), start, std::chrono::seconds(5));
    });
}

// A load of the events 1 to `count` by their ids.
inline ty::ClientMessage load_of_first_ids(std::uint64_t count) {
    std::vector<std::uint64_t> ids(count);
    for (std::uint64_t n = 0; n < count; ++n)
        ids[n] = n + 1;
    return load_by_ids_request(ids);
}

// A removal of event `id` among `unknown` ids that match nothing (from 1,000,000 on): a large
// frame whose work in the store is small.
inline ty::ClientMessage removal_among_unknown_ids(std::uint64_t id, std::size_t unknown) {
    std::vector<std::uint64_t> ids{id};
    for (std::uint64_t n = 0; n < unknown; ++n)
        ids.push_back(1000000 + n);
    return with_ids(ty::ClientMessage::REMOVE_EVENTS, ids);
}

// Reads one message at about `bytes_per_second`, in pieces of 64 kB; throws when it does not
// come whole within `timeout` or does not parse.
inline ty::ServerMessage read_message_slowly(int fd, std::size_t bytes_per_second,
                                             std::chrono::milliseconds timeout) {
    const std::size_t piece = 64 << 10;
    const auto pause = std::chrono::microseconds(1000000 * piece / bytes_per_second);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
        if (bytes.size() >= 4) {
            std::uint32_t length;
            std::memcpy(&length, bytes.data(), sizeof length);
            if (bytes.size() - 4 >= length) {
                ty::ServerMessage message;
                if (!message.ParseFromArray(bytes.data() + 4, static_cast<int>(length)))
                    throw std::runtime_error("message does not parse");
                return message;
            }
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no whole message in time");
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), piece, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            throw std::runtime_error("the daemon closed the connection");
        if (n > 0)
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(pause);
    }
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Subscribed client connections that one thread of the test reads, counting what each is
// announced: all of them as fast as they come, or each at a steady rate.
class subscribers_t {
public:
    subscribers_t(const std::string& socket_path, std::size_t count,
                  std::size_t bytes_per_second = 0)
        : connections_(count) {
        for (connection_t& connection : connections_) {
            connection.client = std::make_unique<client_peer_t>(socket_path);
            connection.client->subscribe();
        }
        thread_ = std::thread([this, bytes_per_second] { read(bytes_per_second); });
    }
    ~subscribers_t() {
        stop_ = true;
        thread_.join();
    }
    subscribers_t(const subscribers_t&) = delete;
    subscribers_t& operator=(const subscribers_t&) = delete;

    std::size_t added(std::size_t i) const { return connections_[i].added; }
    std::size_t removed(std::size_t i) const { return connections_[i].removed; }
    bool closed(std::size_t i) const { return connections_[i].closed; }
    // Connections announced at least `ids` removed ids.
    std::size_t removed_at_least(std::size_t ids) const {
        std::size_t count = 0;
        for (const connection_t& connection : connections_)
            count += connection.removed >= ids;
        return count;
    }
    // When the first removal was announced to any of them.
    std::chrono::steady_clock::time_point first_removal() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(first_removal_.load()));
    }

private:
    struct connection_t {
        std::unique_ptr<client_peer_t> client;
        std::string pending;
        std::atomic<std::size_t> added{0};
        std::atomic<std::size_t> removed{0};
        std::atomic<bool> closed{false};
    };

    void read(std::size_t bytes_per_second) {
        const std::size_t chunk = bytes_per_second ? 64 << 10 : 1 << 20;
        const auto pause =
            std::chrono::microseconds(bytes_per_second ? 1000000 * chunk / bytes_per_second : 0);
        std::vector<char> buffer(chunk);
        std::vector<pollfd> descriptors(connections_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < connections_.size(); ++i)
                descriptors[i] = {connections_[i].closed ? -1 : connections_[i].client->fd(),
                                  POLLIN, 0};
            if (::poll(descriptors.data(), descriptors.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (descriptors[i].revents == 0)
                    continue;
                connection_t& connection = connections_[i];
                const ssize_t n =
                    ::recv(connection.client->fd(), buffer.data(), chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    connection.closed = true;
                    continue;
                }
                if (n > 0) {
                    connection.pending.append(buffer.data(), static_cast<std::size_t>(n));
                    take_frames(connection);
                }
            }
            if (bytes_per_second)
                std::this_thread::sleep_for(pause);
        }
    }

    void take_frames(connection_t& connection) {
        std::string& pending = connection.pending;
        std::size_t start = 0;
        while (pending.size() - start >= 4) {
            std::uint32_t length;
            std::memcpy(&length, pending.data() + start, sizeof length);
            if (pending.size() - start - 4 < length)
                break;
            ty::ServerMessage message;
            if (message.ParseFromArray(pending.data() + start + 4, static_cast<int>(length))) {
                if (message.tag() == ty::ServerMessage::EVENTS_ADDED)
                    connection.added += static_cast<std::size_t>(message.events_size());
                if (message.tag() == ty::ServerMessage::EVENTS_REMOVED) {
                    std::int64_t none = 0;
                    first_removal_.compare_exchange_strong(
                        none, std::chrono::steady_clock::now().time_since_epoch().count());
                    connection.removed += static_cast<std::size_t>(message.event_ids_size());
                }
            }
            start += 4 + length;
        }
        pending.erase(0, start);
    }

    std::vector<connection_t> connections_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> first_removal_{0};
};

// The heaviest report there is: every part, over everything stored up to now, with lists of
// any length and hourly intervals.
inline ty::ClientMessage heaviest_report() {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENT_REPORT_REQUEST);
    ty::MailEventReportFilter& mail =
        *message.mutable_report_filter()->MutableExtension(ty::mail_report_filter);
    for (auto set : {&ty::MailEventReportFilter::set_load_email_stat,
                     &ty::MailEventReportFilter::set_load_domain_stat,
                     &ty::MailEventReportFilter::set_load_host_stat,
                     &ty::MailEventReportFilter::set_load_total_stat,
                     &ty::MailEventReportFilter::set_load_sender_stat,
                     &ty::MailEventReportFilter::set_load_rcpt_to_stat,
                     &ty::MailEventReportFilter::set_load_threat_sender_stat,
                     &ty::MailEventReportFilter::set_load_threat_rcpt_to_stat,
                     &ty::MailEventReportFilter::set_load_top_threat_stat,
                     &ty::MailEventReportFilter::set_load_spam_sender_stat,
                     &ty::MailEventReportFilter::set_load_spam_rcpt_to_stat,
                     &ty::MailEventReportFilter::set_load_interval_stat,
                     &ty::MailEventReportFilter::set_load_mirelo_stat})
        (mail.*set)(true);
    mail.set_interval_stat_step(3600);
    return message;
}

// A frame of nearly `padding` bytes that the daemon handles at once: a subscription carrying a
// large field it does not know (kept while parsed).
inline std::string large_subscription_frame(std::size_t padding) {
    ty::ClientMessage subscribe;
    subscribe.set_tag(ty::ClientMessage::SUBSCRIBE_TO_EVENTS);
    std::string body = subscribe.SerializeAsString();
    body += '\xca';  // field 25, length-delimited
    body += '\x01';
    for (std::size_t n = padding; n != 0; n >>= 7)
        body += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    body.append(padding, 'p');
    return frame(body);
}

// Opens `count` connections, alternately to the PostD and the client socket, each announcing
// a 64 MiB frame and sending nothing more.
inline std::vector<std::unique_ptr<unix_client_t>> announce_large_frames(
    const daemon_layout_t& layout, int count) {
    const std::string announcement("\x00\x00\x00\x04", 4);
    std::vector<std::unique_ptr<unix_client_t>> connections;
    for (int i = 0; i < count; ++i) {
        const std::string& path = i % 2 ? layout.client_socket : layout.postd_socket;
        connections.push_back(std::make_unique<unix_client_t>(path));
        write_all(connections.back()->fd(), announcement.data(), announcement.size());
    }
    return connections;
}

// Sends 1 to 3 MiB of frame body on each of the first `senders` connections, side by side, as
// far as each socket takes them, until every body is out or the daemon has taken no byte for
// `stall` (held connections wait in their sockets). Returns how many the daemon closed.
inline int send_frame_bodies(const std::vector<std::unique_ptr<unix_client_t>>& connections,
                             std::size_t senders, std::chrono::milliseconds stall) {
    const std::string body(3 << 20, 'b');
    std::vector<std::size_t> sent(senders, 0);
    int closed = 0;
    auto last_progress = std::chrono::steady_clock::now();
    for (bool pending = true;
         pending && std::chrono::steady_clock::now() - last_progress < stall;) {
        pending = false;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const std::size_t size = (1 + i % 3) << 20;
            if (sent[i] >= size)
                continue;
            pending = true;
            const ssize_t n = ::send(connections[i]->fd(), body.data(), size - sent[i],
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                last_progress = std::chrono::steady_clock::now();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sent[i] = size;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return closed;
}

}  // namespace test
