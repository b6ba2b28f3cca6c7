#pragma once

// Peers and probes for the fault-injection tests: a PostD peer that writes events from a
// thread, a client that keeps what the daemon announces, the files of a store folder,
// and the daemon's memory as /proc shows it.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "event.pb.h"
#include "support/frame_io.h"
#include "support/mail_events.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"
#include "tallyd_client_ipc.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

inline std::string postd_frame(const ty::MailEvent& event) {
    return frame(postd_notification(event).SerializeAsString());
}

// Writes numbered events on a PostD connection from its own thread until stopped, the count
// is reached, or the daemon goes away.
class postd_writer_t {
public:
    postd_writer_t(const std::string& socket_path, std::uint64_t first, std::uint64_t count)
        : socket_(socket_path) {
        thread_ = std::thread([this, first, count] {
            try {
                for (std::uint64_t n = first; n < first + count && !stop_; ++n) {
                    const std::string bytes = postd_frame(numbered_mail_event(n));
                    write_all(socket_.fd(), bytes.data(), bytes.size());
                    ++written_;
                }
            } catch (const std::exception&) {
                // The daemon went away; what was written is what counts.
            }
            finished_ = true;
        });
    }
    ~postd_writer_t() { stop(); }
    postd_writer_t(const postd_writer_t&) = delete;
    postd_writer_t& operator=(const postd_writer_t&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            // A write blocked on a daemon that no longer reads ends when the socket closes.
            ::shutdown(socket_.fd(), SHUT_RDWR);
            thread_.join();
        }
    }
    // Joins without interrupting a write in progress.
    bool wait_finished(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (finished_ && thread_.joinable())
            thread_.join();
        return finished_;
    }
    std::uint64_t written() const { return written_; }

private:
    unix_client_t socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> written_{0};
};

// A client connection that keeps every event the daemon announces.
class announcement_client_t {
public:
    explicit announcement_client_t(const std::string& socket_path) : socket_(socket_path) {}

    int fd() const { return socket_.fd(); }

    void subscribe() {
        ty::ClientMessage message;
        message.set_tag(ty::ClientMessage::SUBSCRIBE_TO_EVENTS);
        write_frame(fd(), message);
        ty::ClientMessage probe;
        probe.set_tag(ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
        probe.mutable_filter()->set_from_timestamp(1);
        probe.mutable_filter()->set_to_timestamp(1);
        request(probe);
    }

    // Sends a request with a fresh serial and returns its response; notifications read on the
    // way are kept. Throws when none comes in time.
    ty::ServerMessage request(ty::ClientMessage message,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        message.set_serial(++serial_);
        write_frame(fd(), message);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("no response in time");
            auto reply = read_message<ty::ServerMessage>(fd(), left);
            if (reply.has_serial() && reply.serial() == serial_)
                return reply;
            keep(reply);
        }
    }

    // Reads notifications until `done` holds, the timeout passes or the daemon closes the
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
            if (read_frame(fd(), body, left) != read_result_t::ok)
                return done();
            ty::ServerMessage message;
            if (!message.ParseFromString(body))
                throw std::runtime_error("the daemon sent a message that does not parse");
            keep(message);
        }
        return true;
    }

    // Announced events by id (a later event of the same id replaces an earlier one).
    const std::map<std::uint64_t, ty::Event>& added() const { return added_; }
    // All events announced, ids repeated after a change of store file included.
    std::size_t added_count() const { return added_count_; }
    const std::vector<std::uint64_t>& removed() const { return removed_; }
    // EVENTS_REMOVED notifications, however many ids each carried.
    int removal_notices() const { return removal_notices_; }
    int alarms() const { return alarms_; }

private:
    void keep(const ty::ServerMessage& message) {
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
    std::uint64_t serial_ = 0;
    std::map<std::uint64_t, ty::Event> added_;
    std::size_t added_count_ = 0;
    std::vector<std::uint64_t> removed_;
    int removal_notices_ = 0;
    int alarms_ = 0;
};

inline ty::ClientMessage load_by_ids_request(const std::vector<std::uint64_t>& ids) {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENTS_REQUEST);
    for (auto id : ids)
        message.add_event_ids(id);
    return message;
}

inline ty::ClientMessage load_ids_request() {
    ty::ClientMessage message;
    message.set_tag(ty::ClientMessage::LOAD_EVENT_IDS_REQUEST);
    message.mutable_filter();
    return message;
}

// How often `what` occurs in `text` (in a daemon's log, say).
inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Store files of a store folder, by name.
inline std::vector<std::string> store_files(const std::string& store_dir) {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(store_dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Resident memory says little under AddressSanitizer, which keeps freed blocks in quarantine
// and pads every allocation; memory bounds are checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_figures_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool memory_figures_meaningful = false;
#else
constexpr bool memory_figures_meaningful = true;
#endif
#else
constexpr bool memory_figures_meaningful = true;
#endif

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
inline std::uint64_t proc_status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

}  // namespace test
