#pragma once

// A client of the daemon's client socket, as the tests, the benchmarks and the try-out client
// use it: requests matched to their responses by serial, a subscription that is known to be in
// place, and every notification read on the way kept twice, as it came (until a test takes
// it) and counted by what it announces.
//
// Blocking; one thread at a time.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "event.pb.h"
#include "support/client_requests.h"
#include "support/frame_io.h"
#include "tallyd_client_ipc.pb.h"

namespace test {

class client_peer_t {
public:
    explicit client_peer_t(const std::string& path) : socket_(path) {}

    int fd() const { return socket_.fd(); }
    void close() { socket_.close(); }
    // True when the daemon closes the connection within `timeout`; what it sends before is
    // skipped.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::wait_closed(socket_.fd(), timeout);
    }

    void send(const ty::ClientMessage& message) { write_frame(socket_.fd(), message); }
    void send_raw(const std::string& bytes) { write_all(socket_.fd(), bytes.data(), bytes.size()); }

    // Subscribes, and returns once the daemon has answered a request sent after the
    // subscription: it acknowledges none, but handles a connection's requests in order.
    void subscribe(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        send(subscribe_request());
        // The ids of one second at the epoch's start: an empty reply, whatever is stored.
        ty::EventFilter nothing;
        nothing.set_from_timestamp(1);
        nothing.set_to_timestamp(1);
        request(load_ids_request(nothing), timeout);
    }

    // Sends `message` with the next of this peer's own serials and returns the response that
    // carries it. Throws when none comes within `timeout` or the daemon closes the connection.
    ty::ServerMessage request(ty::ClientMessage message,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return request(std::move(message), ++serial_, timeout);
    }

    // The same with a serial of the caller's choosing.
    ty::ServerMessage request(ty::ClientMessage message, std::uint64_t serial,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        message.set_serial(serial);
        send(message);
        return response(serial, timeout);
    }

    // The response that carries `serial`, of a request sent already.
    ty::ServerMessage response(std::uint64_t serial,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            ty::ServerMessage message = parse(next_body(deadline, "no response in time"));
            if (message.has_serial() && message.serial() == serial)
                return message;
            keep(std::move(message));
        }
    }

    // Sends `message` with the next serial and returns the body of its response as it came:
    // only its serial and whether it carries an error are read, so that a large reply costs
    // this side no decoding. Throws when the response carries an error.
    std::string request_body(ty::ClientMessage message,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        message.set_serial(++serial_);
        send(message);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string body = next_body(deadline, "no response in time");
            const head_t head = read_head(body);
            if (!head.has_serial || head.serial != serial_) {
                keep(parse(body));
                continue;
            }
            if (head.has_error)
                throw std::runtime_error("error reply: " + parse(body).error().ShortDebugString());
            return body;
        }
    }

    // The next message the daemon sends, whatever it is; nothing when none comes in time or
    // the daemon closed the connection.
    std::optional<ty::ServerMessage> receive_within(std::chrono::milliseconds timeout) {
        std::string body;
        if (read_frame(socket_.fd(), body, timeout) != read_result_t::ok)
            return std::nullopt;
        return parse(body);
    }

    ty::ServerMessage receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto message = receive_within(timeout);
        if (!message)
            throw std::runtime_error("no message from the daemon in time");
        return *message;
    }

    // The next notification with `tag`: the first one set aside in `notifications`, or one
    // read now (others read meanwhile are set aside).
    ty::ServerMessage notification(ty::ServerMessage::ServerMessageTag tag,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        for (auto it = notifications.begin(); it != notifications.end(); ++it) {
            if (it->tag() == tag) {
                ty::ServerMessage found = std::move(*it);
                notifications.erase(it);
                return found;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string missing =
            "no " + ty::ServerMessage::ServerMessageTag_Name(tag) + " in time";
        for (;;) {
            ty::ServerMessage message = parse(next_body(deadline, missing));
            if (message.tag() == tag) {
                count(message);
                return message;
            }
            keep(std::move(message));
        }
    }

    // Reads notifications until `done` holds, `timeout` passes or the daemon closes the
    // connection. Returns whether `done` held.
    template <typename Done>
    bool read_until(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::string body;
            if (read_frame(socket_.fd(), body, left) != read_result_t::ok)
                return done();
            keep(parse(body));
        }
        return true;
    }

    // Notifications read while waiting for something else, in the order they came, until
    // `notification` takes them.
    std::vector<ty::ServerMessage> notifications;

    // Every event announced so far, by id (a later event of the same id replaces an earlier
    // one).
    const std::map<std::uint64_t, ty::Event>& added() const { return added_; }
    // All events announced, ids repeated after a change of store file included.
    std::size_t added_count() const { return added_count_; }
    const std::vector<std::uint64_t>& removed() const { return removed_; }
    // EVENTS_REMOVED notifications, however many ids each carried.
    int removal_notices() const { return removal_notices_; }
    int alarms() const { return alarms_; }

private:
    struct head_t {
        bool has_serial = false;
        std::uint64_t serial = 0;
        bool has_error = false;
    };

    std::string next_body(std::chrono::steady_clock::time_point deadline,
                          const std::string& missing) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::string body;
        switch (read_frame(socket_.fd(), body,
                           left.count() > 0 ? left : std::chrono::milliseconds(1))) {
            case read_result_t::ok:
                return body;
            case read_result_t::closed:
                throw std::runtime_error("the daemon closed the connection");
            case read_result_t::timeout:
                break;
        }
        throw std::runtime_error(missing);
    }

    static ty::ServerMessage parse(const std::string& body) {
        ty::ServerMessage message;
        if (!message.ParseFromString(body))
            throw std::runtime_error("the daemon sent a client message that does not parse");
        return message;
    }

    static head_t read_head(const std::string& body) {
        using google::protobuf::internal::WireFormatLite;
        google::protobuf::io::CodedInputStream in(
            reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<int>(body.size()));
        head_t head;
        while (const std::uint32_t tag = in.ReadTag()) {
            const int field = WireFormatLite::GetTagFieldNumber(tag);
            if (field == ty::ServerMessage::kSerialFieldNumber &&
                WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
                head.has_serial = in.ReadVarint64(&head.serial);
                continue;
            }
            if (field == ty::ServerMessage::kErrorFieldNumber)
                head.has_error = true;
            if (!WireFormatLite::SkipField(&in, tag))
                throw std::runtime_error("the daemon sent a client message that does not parse");
        }
        return head;
    }

    void keep(ty::ServerMessage message) {
        count(message);
        notifications.push_back(std::move(message));
    }

    void count(const ty::ServerMessage& message) {
        switch (message.tag()) {
            case ty::ServerMessage::EVENTS_ADDED:
                for (const auto& event : message.events())
                    added_[event.event_id()] = event;
                added_count_ += static_cast<std::size_t>(message.events_size());
                break;
            case ty::ServerMessage::EVENTS_REMOVED:
                removed_.insert(removed_.end(), message.event_ids().begin(),
                                message.event_ids().end());
                ++removal_notices_;
                break;
            case ty::ServerMessage::EVENTS_ALARM:
                ++alarms_;
                break;
            default:
                break;
        }
    }

    unix_client_t socket_;
    // The serials the peer picks itself stay clear of the small ones tests choose.
    std::uint64_t serial_ = 1000000;
    std::map<std::uint64_t, ty::Event> added_;
    std::size_t added_count_ = 0;
    std::vector<std::uint64_t> removed_;
    int removal_notices_ = 0;
    int alarms_ = 0;
};

}  // namespace test
