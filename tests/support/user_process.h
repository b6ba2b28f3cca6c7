#pragma once

// Connections made by a process of its own running as another local user, so that the daemon
// sees that user at their other ends. Making it takes root.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/frame_io.h"

namespace test {

class user_process_t {
public:
    using connections_t = std::vector<std::unique_ptr<unix_client_t>>;
    // Runs in the child as the user: makes the connections into the vector given and returns
    // what report() is to give back. Throwing reports -1.
    using work_t = std::function<int(connections_t&)>;

    // The child holds what `work` made until this is destroyed, or `lifetime` passes should the
    // test never get there. report() gives -1 when it could not become `uid`.
    user_process_t(uid_t uid, const work_t& work,
                   std::chrono::seconds lifetime = std::chrono::seconds(600)) {
        int report[2], release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            // Another process's release would wait for this one to end as well.
            for (int fd : release_ends())
                ::close(fd);
            ::alarm(static_cast<unsigned>(lifetime.count()));
            int result = -1;
            connections_t connections;
            try {
                if (::setuid(uid) == 0)
                    result = work(connections);
            } catch (const std::exception&) {
                result = -1;
            }
            (void)!::write(report[1], &result, sizeof result);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        report_ = report[0];
        release_ = release[1];
        release_ends().push_back(release_);
    }
    // Every connection of the child is closed before this returns.
    ~user_process_t() {
        auto& ends = release_ends();
        ends.erase(std::remove(ends.begin(), ends.end(), release_), ends.end());
        ::close(release_);
        ::close(report_);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    user_process_t(const user_process_t&) = delete;
    user_process_t& operator=(const user_process_t&) = delete;

    // What the child's work returned, once it has; -1 when it failed. Once only.
    int report() {
        int result = -1;
        if (::read(report_, &result, sizeof result) != sizeof result)
            return -1;
        return result;
    }

private:
    // The write ends of the release pipes of the processes alive, which every later child
    // inherits: a child holding one would keep that process from seeing its release.
    static std::vector<int>& release_ends() {
        static std::vector<int> ends;
        return ends;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int release_ = -1;
};

}  // namespace test
