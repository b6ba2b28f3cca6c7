#pragma once

// The real daemon under a test KeelD: the process with its control channel, the folder it keeps
// its store, sockets and log in, and the configuration dialogue played frame by frame. Statistics
// reports arrive every second once the daemon is configured; the readers here set them aside so
// that a test waits for the message it is about and can still look at the reports.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "keeld_tallyd_ipc.pb.h"
#include "support/daemon_process.h"
#include "support/frame_io.h"
#include "tallyd_config.pb.h"

namespace test {

// Where one daemon keeps its things, all below one folder.
struct daemon_layout_t {
    explicit daemon_layout_t(const boost::filesystem::path& root)
        : root(root.string()),
          store_dir((root / "store").string()),
          client_socket((root / "client.sock").string()),
          postd_socket((root / "postd.sock").string()),
          stderr_file((root / "stderr.log").string()) {}

    std::string root;
    std::string store_dir;
    std::string client_socket;
    std::string postd_socket;
    std::string stderr_file;
};

// A configuration that runs the daemon as the user it starts as, logging at `level` to stderr.
inline ov::TallyDConfig make_config(const daemon_layout_t& layout,
                                    ov::LogLevel level = ov::LOG_LEVEL_DEBUG) {
    ov::TallyDConfig config;
    config.set_log_level(level);
    config.mutable_actual_log()->set_type(ov::Log::STDERR);
    config.mutable_run_as_user()->set_uid(::getuid());
    config.set_max_event_store_size(64 * 1024 * 1024);
    config.set_var_lib_dir(layout.store_dir);
    config.set_client_socket_path(layout.client_socket);
    config.set_postd_socket_path(layout.postd_socket);
    return config;
}

inline bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t file_mode(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat " + path + " failed");
    return st.st_mode;
}

using keeld_message_t = ov::TallyD2KeeldMessage;

// How the daemon is started: the text of COM_ORVAN_MONITOR, and the user it starts as.
struct keeld_options_t {
    std::optional<std::string> monitor_text;
    std::string monitor_prefix;
    bool with_monitor = true;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<rlim_t> descriptor_limit;
};

class keeld_session_t {
public:
    using options_t = keeld_options_t;

    explicit keeld_session_t(const daemon_layout_t& layout, options_t options = {})
        : process_(process_options(layout, options)) {}

    daemon_process_t& process() { return process_; }
    int fd() const { return process_.keeld_fd(); }

    void send(const ov::Keeld2TallyDMessage& message) { write_frame(fd(), message); }
    void send_raw(const std::string& bytes) { write_all(fd(), bytes.data(), bytes.size()); }

    void send_config(std::uint32_t revision, const ov::TallyDConfig& config) {
        ov::Keeld2TallyDMessage message;
        message.set_tag(ov::Keeld2TallyDMessage::GET_CONFIG_RESPONSE);
        message.set_config_revision(revision);
        *message.mutable_config() = config;
        send(message);
    }

    // The next message other than a statistics report, or nothing when none comes in time or
    // the daemon closed the channel.
    std::optional<keeld_message_t> next_within(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto message = read_one(deadline)) {
            if (message->tag() != keeld_message_t::MY_STAT_NOTIFICATION)
                return message;
            stats_.push_back(message->stat().connections());
        }
        return std::nullopt;
    }

    keeld_message_t next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto message = next_within(timeout);
        if (!message)
            throw std::runtime_error("no message from the daemon in time");
        return *message;
    }

    // The next statistics report, set aside earlier or read now; other messages on the way are
    // an error.
    ov::TallyDConnectionsStat next_stat(
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (stats_.empty()) {
            auto message = read_one(deadline);
            if (!message)
                throw std::runtime_error("no statistics report in time");
            if (message->tag() != keeld_message_t::MY_STAT_NOTIFICATION)
                throw std::runtime_error("unexpected message while waiting for a report: " +
                                         message->ShortDebugString());
            stats_.push_back(message->stat().connections());
        }
        auto stat = stats_.front();
        stats_.pop_front();
        return stat;
    }

    // Reports received so far and not yet taken.
    std::deque<ov::TallyDConnectionsStat>& stats() { return stats_; }

    // The start-up handshake: GET_CONFIG_REQUEST, the configuration, MY_INFO_NOTIFICATION.
    void start(const ov::TallyDConfig& config, std::uint32_t revision = 1) {
        expect_tag(next(), keeld_message_t::GET_CONFIG_REQUEST);
        apply(config, revision);
    }

    // Sends a revision and waits for its acknowledgement.
    void apply(const ov::TallyDConfig& config, std::uint32_t revision) {
        send_config(revision, config);
        const auto info = next();
        expect_tag(info, keeld_message_t::MY_INFO_NOTIFICATION);
        if (info.config_revision() != revision)
            throw std::runtime_error("MY_INFO_NOTIFICATION for revision " +
                                     std::to_string(info.config_revision()) + ", not " +
                                     std::to_string(revision));
    }

    // Signals the daemon and waits for its exit status.
    std::optional<int> stop(int signo = SIGTERM) {
        process_.signal(signo);
        return process_.wait_exit();
    }

    static void expect_tag(const keeld_message_t& message, keeld_message_t::MessageTag tag) {
        if (message.tag() != tag)
            throw std::runtime_error("expected " + keeld_message_t::MessageTag_Name(tag) +
                                     ", got " + message.ShortDebugString());
    }

private:
    // Any one message, or nothing when none comes before `deadline` or the channel closed.
    std::optional<keeld_message_t> read_one(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::string body;
        if (read_frame(fd(), body, left) != read_result_t::ok)
            return std::nullopt;
        keeld_message_t message;
        if (!message.ParseFromString(body))
            throw std::runtime_error("the daemon sent a message that does not parse");
        return message;
    }

    static daemon_process_t::options_t process_options(const daemon_layout_t& layout,
                                                       const options_t& options) {
        daemon_process_t::options_t process;
        process.binary = TALLYD_BINARY;
        process.stderr_path = layout.stderr_file;
        process.monitor_text = options.monitor_text;
        process.monitor_prefix = options.monitor_prefix;
        process.with_monitor = options.with_monitor;
        process.uid = options.uid;
        process.gid = options.gid;
        process.descriptor_limit = options.descriptor_limit;
        return process;
    }

    daemon_process_t process_;
    std::deque<ov::TallyDConnectionsStat> stats_;
};

}  // namespace test
