/*
 * The child's environment and arguments are built first, then a fork gives it one pipe for each
 * output stream. The parent closes its own copies of the write ends, since otherwise the reads
 * would never reach end of file. It then drains both pipes in a single poll loop until both end or
 * the deadline passes, and reaps the child last. Output read before a timeout is still returned.
 */
#pragma once

// Runs a program to its end in a child process and collects its standard output, standard error
// and exit status, for tests of a command line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test {

struct command_options_t {
    std::string program;            // path given to execve
    std::vector<std::string> argv;  // argv[0] included; empty means {program}
    std::map<std::string, std::optional<std::string>> env;  // set, or removed when nullopt
    std::string cwd;                                        // empty: the test's own
    std::chrono::seconds timeout{60};
};

struct command_result_t {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

inline command_result_t run_command(const command_options_t& options) {
    // Everything the child needs is prepared before fork: it only redirects and execs.
    std::vector<std::string> env_strings;
    // An inherited entry named in `env` is left out here, so an override never appears twice and a
    // nullopt name is simply gone: "LANG=C" is dropped when `env` has the key "LANG".
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!options.env.count(entry.substr(0, entry.find('='))))
            env_strings.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (value)
            env_strings.push_back(name + "=" + *value);
    // Pointers are taken only once `env_strings` is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args =
        options.argv.empty() ? std::vector<std::string>{options.program} : options.argv;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // The dup2 copies on 1 and 2 do not inherit O_CLOEXEC, so they survive execve while the
    // original pipe ends close.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe2 failed");
    }

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Runs before execve, so a relative `program` is resolved against `cwd`.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(options.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    command_result_t result;
    // Both pipes are watched together: reading one to its end first could block forever on a child
    // stuck writing to the other, full one.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool timed_out = false;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout, which means wait forever, from poll.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, and the cleanup below skips them.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
    if (timed_out)
        ::kill(pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace test
