#pragma once

// PostD and client peers of the daemon's two listening sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.pb.h"
#include "support/frame_io.h"
#include "support/mail_events.h"
#include "tallyd_client_ipc.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

class postd_peer_t {
public:
    explicit postd_peer_t(const std::string& path) : socket_(path) {}

    void send(const ty::MailEvent& event) { write_frame(socket_.fd(), postd_notification(event)); }
    void send_raw(const std::string& bytes) { write_all(socket_.fd(), bytes.data(), bytes.size()); }
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::wait_closed(socket_.fd(), timeout);
    }
    void close() { socket_.close(); }
    int fd() const { return socket_.fd(); }

private:
    unix_client_t socket_;
};

using client_message_t = ty::ClientMessage;
using server_message_t = ty::ServerMessage;

class client_peer_t {
public:
    explicit client_peer_t(const std::string& path) : socket_(path) {}

    void send(const client_message_t& message) { write_frame(socket_.fd(), message); }
    void send_raw(const std::string& bytes) { write_all(socket_.fd(), bytes.data(), bytes.size()); }

    // Subscribes, and returns once the daemon has answered a request sent after the
    // subscription, so that it is certainly in place.
    void subscribe() {
        client_message_t message;
        message.set_tag(client_message_t::SUBSCRIBE_TO_EVENTS);
        send(message);
        client_message_t probe;
        probe.set_tag(client_message_t::LOAD_EVENT_IDS_REQUEST);
        probe.mutable_filter();
        request(probe, ++probe_serial_);
    }

    // The next reply or notification; nothing when none comes in time or the socket closed.
    std::optional<server_message_t> receive_within(std::chrono::milliseconds timeout) {
        std::string body;
        if (read_frame(socket_.fd(), body, timeout) != read_result_t::ok)
            return std::nullopt;
        server_message_t message;
        if (!message.ParseFromString(body))
            throw std::runtime_error("the daemon sent a client message that does not parse");
        return message;
    }

    server_message_t receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto message = receive_within(timeout);
        if (!message)
            throw std::runtime_error("no message from the daemon in time");
        return *message;
    }

    // Sends a request and waits for the response that carries its serial; notifications that
    // arrive meanwhile are kept in `notifications`.
    server_message_t request(client_message_t message, std::uint64_t serial) {
        message.set_serial(serial);
        send(message);
        return response(serial);
    }

    // Waits for the response that carries `serial`, of a request sent already; notifications
    // that arrive meanwhile are kept in `notifications`.
    server_message_t response(std::uint64_t serial) {
        for (;;) {
            auto reply = receive();
            if (reply.has_serial() && reply.serial() == serial)
                return reply;
            notifications.push_back(reply);
        }
    }

    // The next notification with `tag`, set aside earlier or read now.
    server_message_t notification(server_message_t::ServerMessageTag tag,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        for (auto it = notifications.begin(); it != notifications.end(); ++it) {
            if (it->tag() == tag) {
                auto found = *it;
                notifications.erase(it);
                return found;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto message = receive_within(left.count() > 0 ? left : std::chrono::milliseconds(1));
            if (!message)
                throw std::runtime_error("no " + server_message_t::ServerMessageTag_Name(tag) +
                                         " in time");
            if (message->tag() == tag)
                return *message;
            notifications.push_back(*message);
        }
    }

    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::wait_closed(socket_.fd(), timeout);
    }
    void close() { socket_.close(); }
    int fd() const { return socket_.fd(); }

    std::vector<server_message_t> notifications;

private:
    unix_client_t socket_;
    std::uint64_t probe_serial_ = 1000000;
};

inline client_message_t load_by_filter(std::uint64_t limit, ty::EventFilter filter = {}) {
    client_message_t message;
    message.set_tag(client_message_t::LOAD_EVENTS_REQUEST);
    *message.mutable_filter() = filter;
    message.set_limit(limit);
    return message;
}

inline client_message_t with_ids(client_message_t::ClientMessageTag tag,
                                 const std::vector<std::uint64_t>& ids) {
    client_message_t message;
    message.set_tag(tag);
    for (auto id : ids)
        message.add_event_ids(id);
    return message;
}

}  // namespace test
