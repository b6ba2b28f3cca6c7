// A stand-in for the configuration daemon, for trying the daemon out by hand:
//
//   tallyd-keeld-peer DAEMON FOLDER
//
// starts DAEMON with a connected control channel, answers its configuration requests with a
// configuration that keeps the store, both sockets and nothing else under FOLDER (created when
// missing), logs at Debug to stderr, and prints the two socket paths once the daemon has applied
// it. Ctrl-C (SIGINT) or SIGTERM stops the daemon cleanly; SIGHUP is passed on to it, which makes
// it ask for its configuration again. The peer ends with the daemon's exit status, or 0 when it
// stopped the daemon on request. It refuses, with status 1, a folder whose client socket answers:
// a second daemon would take over the socket files of the one running there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "keeld_tallyd_ipc.pb.h"
#include "support/frame_io.h"
#include "tallyd_config.pb.h"

namespace {

constexpr std::uint32_t config_revision = 1;

// Written by the signal handler, read by the loop through the pipe.
int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void install_handlers() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

ov::TallyDConfig make_config(const std::string& folder) {
    ov::TallyDConfig config;
    config.set_log_level(ov::LOG_LEVEL_DEBUG);
    config.mutable_actual_log()->set_type(ov::Log::STDERR);
    config.mutable_run_as_user()->set_uid(::getuid());
    config.set_max_event_store_size(256ull * 1024 * 1024);
    config.set_var_lib_dir(folder + "/store");
    config.set_client_socket_path(folder + "/client.sock");
    config.set_postd_socket_path(folder + "/postd.sock");
    return config;
}

// True when something accepts connections at `path`; a file left over by a daemon that ended
// refuses them.
bool socket_answers(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Starts the daemon in its own process group, so that Ctrl-C reaches only this peer, which
// then stops the daemon with SIGTERM.
pid_t start_daemon(const std::string& binary, int daemon_end) {
    const std::string descriptor = std::to_string(daemon_end);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::signal(number, SIG_DFL);
    ::setenv("COM_ORVAN_MONITOR", descriptor.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    std::cerr << "tallyd-keeld-peer: cannot start " << binary << ": " << std::strerror(errno)
              << "\n";
    ::_exit(127);
}

int exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::cerr << "tallyd-keeld-peer: the daemon died by signal " << WTERMSIG(status) << "\n";
    return 128 + WTERMSIG(status);
}

// Set once the peer has asked the daemon to stop.
bool stopping = false;

// Answers the daemon until it closes the channel.
void serve(int channel, pid_t daemon, const ov::TallyDConfig& config) {
    for (;;) {
        pollfd fds[2] = {{channel, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[1].revents & POLLIN) {
            unsigned char number = 0;
            while (::read(signal_pipe[0], &number, 1) == 1) {
                if (number == SIGHUP) {
                    ::kill(daemon, SIGHUP);
                } else if (!stopping) {
                    stopping = true;
                    std::cerr << "tallyd-keeld-peer: stopping the daemon\n";
                    ::kill(daemon, SIGTERM);
                }
            }
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        std::string body;
        if (test::read_frame(channel, body, std::chrono::seconds(10)) != test::read_result_t::ok)
            return;
        ov::TallyD2KeeldMessage message;
        if (!message.ParseFromString(body)) {
            std::cerr << "tallyd-keeld-peer: the daemon sent a message that does not parse\n";
            continue;
        }
        switch (message.tag()) {
            case ov::TallyD2KeeldMessage::GET_CONFIG_REQUEST: {
                ov::Keeld2TallyDMessage response;
                response.set_tag(ov::Keeld2TallyDMessage::GET_CONFIG_RESPONSE);
                response.set_config_revision(config_revision);
                *response.mutable_config() = config;
                test::write_frame(channel, response);
                break;
            }
            case ov::TallyD2KeeldMessage::MY_INFO_NOTIFICATION:
                std::cout << "TallyD is running (configuration revision "
                          << message.config_revision() << ")\n"
                          << "  client socket: " << config.client_socket_path() << "\n"
                          << "  PostD socket:  " << config.postd_socket_path() << "\n"
                          << "  store:         " << config.var_lib_dir() << "\n"
                          << "Press Ctrl-C to stop it.\n"
                          << std::flush;
                break;
            case ov::TallyD2KeeldMessage::MY_STAT_NOTIFICATION:
                break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tallyd-keeld-peer DAEMON FOLDER\n";
        return 2;
    }
    const std::string binary = argv[1];
    const std::string folder = argv[2];
    try {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + folder + ": " + std::strerror(errno));
        const ov::TallyDConfig config = make_config(folder);
        if (socket_answers(config.client_socket_path())) {
            std::cerr << "tallyd-keeld-peer: a daemon already runs on " << folder
                      << " (its client socket answers); stop that try-out first or choose "
                         "another folder\n";
            return 1;
        }
        install_handlers();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
            throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
        // Our end must not reach the daemon: its closing is how the daemon learns that we are
        // gone.
        ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
        const pid_t daemon = start_daemon(binary, pair[1]);
        if (daemon < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        ::close(pair[1]);
        serve(pair[0], daemon, config);
        ::close(pair[0]);
        const int status = exit_status(daemon);
        std::cerr << "tallyd-keeld-peer: the daemon ended with status " << status << "\n";
        // Stopped on request: the status of a termination signal is the normal end here.
        return stopping && status == 107 ? 0 : status;
    } catch (const std::exception& e) {
        std::cerr << "tallyd-keeld-peer: " << e.what() << "\n";
        return 1;
    }
}
