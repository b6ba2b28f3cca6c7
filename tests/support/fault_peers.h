#pragma once

// Peers and probes for the fault-injection tests: a PostD peer that writes events from a
// thread, a client that keeps what the daemon announces, the store file as SQLite itself sees
// it, and the daemon's memory as /proc shows it.

#include <sqlite3.h>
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
#include "tallyd_client_ipc.pb.h"
#include "tallyd_postd_ipc.pb.h"

namespace test {

// A mail event that is easy to recognise by its number, with enough rows below it (two
// recipients, two MIME parts, a scan report with a virus, a URL, a spam report) to show a
// partly written event.
inline ty::MailEvent numbered_mail_event(std::uint64_t n) {
    ty::MailEvent event;
    event.set_interface(ty::MailEvent::MILTER);
    event.set_scan_start(1700000000 + n);
    event.set_milter_status(ty::MailEvent::MILTER_ACCEPT);
    event.set_mail_from("sender" + std::to_string(n) + "@example.org");
    event.add_rcpt_to("first" + std::to_string(n) + "@example.com");
    event.add_rcpt_to("second" + std::to_string(n) + "@example.com");
    event.set_size(1000 + n);
    event.set_message_id("<" + std::to_string(n) + "@example.org>");
    auto* spam = event.mutable_spam_report();
    spam->mutable_score()->set_state(ov::SpamState(1));
    spam->mutable_score()->set_score(static_cast<std::int64_t>(n % 200));
    spam->set_details("details " + std::to_string(n));
    spam->set_version("1");
    for (int i = 0; i < 2; ++i) {
        auto* part = event.add_mime_part();
        part->set_path(std::to_string(i + 1));
        part->set_content_type(i ? "application/zip" : "text/plain");
        auto* report = part->mutable_scan_report();
        report->set_object("object " + std::to_string(n) + "/" + std::to_string(i));
        if (i) {
            auto* virus = report->add_virus();
            virus->set_type(ov::VirusType(1));
            virus->set_name("Test.Virus." + std::to_string(n));
        }
        auto* url = part->add_url();
        url->set_url("http://example.net/" + std::to_string(n));
        url->set_host("example.net");
    }
    return event;
}

inline std::string postd_frame(const ty::MailEvent& event) {
    ty::PostD2TallyDMessage message;
    message.set_tag(ty::PostD2TallyDMessage::EVENT_NOTIFICATION);
    *message.mutable_event() = event;
    return frame(message.SerializeAsString());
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

// Runs one statement on a store file with SQLite itself and returns column 0 of every row.
inline std::vector<std::string> sqlite_rows(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string error = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(sql + ": " + error);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    std::string error = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + error);
    return rows;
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

// A fresh folder on a memory file system (/dev/shm when there is one, else /tmp), removed with
// everything in it on destruction: the tests that push thousands of events then do not wait on
// the disk.
class memory_dir_t {
public:
    memory_dir_t() {
        std::string templ = boost::filesystem::is_directory("/dev/shm")
                                ? "/dev/shm/tallyd-test-XXXXXX"
                                : "/tmp/tallyd-test-XXXXXX";
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~memory_dir_t() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    memory_dir_t(const memory_dir_t&) = delete;
    memory_dir_t& operator=(const memory_dir_t&) = delete;

    const boost::filesystem::path& path() const { return path_; }

private:
    boost::filesystem::path path_;
};

}  // namespace test
