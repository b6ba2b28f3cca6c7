#pragma once

// Starts the real daemon as its configuration daemon would: the control channel is one
// end of a socketpair whose number is passed in COM_ORVAN_MONITOR; the daemon's stderr
// goes to a file so that its log can be read while it runs and after it ended.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test {

class daemon_process_t {
public:
    struct options_t {
        std::string binary;
        std::string stderr_path;
        std::map<std::string, std::string> env;   // added to the environment
        bool with_monitor = true;                 // set COM_ORVAN_MONITOR to the channel
        std::optional<std::string> monitor_text;  // overrides the descriptor text
        std::string monitor_prefix;               // written before the descriptor number
        std::vector<std::string> args;
        // Runs the daemon as this user and group from the start (the test itself runs as root).
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
        // Soft and hard limit of open descriptors for the daemon, as a system could set them.
        std::optional<rlim_t> descriptor_limit;
    };

    explicit daemon_process_t(options_t options) : options_(std::move(options)) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        // Our end must not leak into the child: closing it is how the daemon sees EOF.
        ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
        keeld_fd_ = pair[0];
        const int daemon_end = pair[1];

        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int err = ::open(options_.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0)
                ::dup2(err, 2);
            for (auto& [k, v] : options_.env)
                ::setenv(k.c_str(), v.c_str(), 1);
            if (options_.with_monitor) {
                std::string text = options_.monitor_text.value_or(options_.monitor_prefix +
                                                                  std::to_string(daemon_end));
                ::setenv("COM_ORVAN_MONITOR", text.c_str(), 1);
            } else {
                ::unsetenv("COM_ORVAN_MONITOR");
            }
            if (options_.gid) {
                const gid_t gid = *options_.gid;
                if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0)
                    ::_exit(126);
            }
            if (options_.uid && ::setuid(*options_.uid) != 0)
                ::_exit(126);
            if (options_.descriptor_limit) {
                const rlimit limit{*options_.descriptor_limit, *options_.descriptor_limit};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                    ::_exit(126);
            }
            std::vector<char*> argv{const_cast<char*>(options_.binary.c_str())};
            for (auto& a : options_.args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(options_.binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(daemon_end);
    }

    ~daemon_process_t() {
        if (keeld_fd_ >= 0)
            ::close(keeld_fd_);
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int s;
            ::waitpid(pid_, &s, 0);
        }
    }
    daemon_process_t(const daemon_process_t&) = delete;
    daemon_process_t& operator=(const daemon_process_t&) = delete;

    int keeld_fd() const { return keeld_fd_; }
    pid_t pid() const { return pid_; }
    void close_keeld() {
        if (keeld_fd_ >= 0)
            ::close(keeld_fd_);
        keeld_fd_ = -1;
    }
    void signal(int signo) { ::kill(pid_, signo); }

    // Exit status, or 128 + signal number for a death by signal; nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (status_)
            return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int s = 0;
            pid_t r = ::waitpid(pid_, &s, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
                signaled_ = WIFSIGNALED(s);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool killed_by_signal() const { return signaled_; }
    bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

    std::string log() const {
        std::ifstream in(options_.stderr_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the log contains `text`.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return log().find(text) != std::string::npos;
    }

private:
    options_t options_;
    int keeld_fd_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool signaled_ = false;
};

}  // namespace test
