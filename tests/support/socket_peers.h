#pragma once

// PostD and client peers of the daemon's two listening sockets, and the sample events they send.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "event.pb.h"
#include "support/frame_io.h"
#include "tallyd_client_ipc.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

// A mail as PostD reports it; `incident` fills the incident text.
inline ty::MailEvent make_mail_event(const std::string& from, const std::string& to,
                                     std::uint64_t scan_start, std::uint64_t size = 1000,
                                     bool incident = false) {
    ty::MailEvent event;
    event.set_interface(ty::MailEvent::MILTER);
    event.set_scan_start(scan_start);
    event.set_milter_status(ty::MailEvent::MILTER_ACCEPT);
    event.set_sender_hostname("mx.example.org");
    event.set_sender_ip("192.0.2.7");
    event.set_mail_from(from);
    event.add_rcpt_to(to);
    event.set_size(size);
    event.set_message_id("<" + std::to_string(scan_start) + "@example.org>");
    if (incident)
        event.set_incident_text("infected attachment");
    auto* part = event.add_mime_part();
    part->set_path("1");
    part->set_content_type("text/plain");
    part->set_decoded_part_size(size);
    return event;
}

class postd_peer_t {
public:
    explicit postd_peer_t(const std::string& path) : socket_(path) {}

    void send(const ty::MailEvent& event) {
        ty::PostD2TallyDMessage message;
        message.set_tag(ty::PostD2TallyDMessage::EVENT_NOTIFICATION);
        *message.mutable_event() = event;
        write_frame(socket_.fd(), message);
    }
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
