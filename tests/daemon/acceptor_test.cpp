/*
 * Exercises a listener on Unix-domain sockets with real clients, checking the socket file, the
 * connections handed over and the exact log lines. The event loop turns only while a test runs it,
 * so a client's connect succeeds first and its connection waits in the kernel's backlog until
 * then. The fixture's tests mostly make a listener, start it, connect, run the loop until a
 * condition holds and then end the listener through `destroy`. The tests that lower the descriptor
 * limit do their work in a forked child, which reports back through a pipe as text, where an empty
 * text means success.
 */
#include "daemon/acceptor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/connection_limits.h"
#include "daemon/descriptor_reserve.h"
#include "support/keeld_peer.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using socket_ptr = std::shared_ptr<ty::acceptor_t::socket_t>;

// Besides waiting for a condition, callers pass one that is never true with a short timeout, to
// let the loop run for a fixed time; they then ignore the result.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = 10s) {
    return test::keeld_peer_t::run_until(io, done, timeout);
}

// 0 when a client connects to `path`, else the errno of connect.
int connect_error(const std::string& path, int* connected_fd = nullptr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // Zero-filled, so bytes after the path are NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copied without a length check: `path` must fit `sun_path`, which has 108 bytes on Linux. The
    // longest path passed here has 107.
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length covers the family and the path but no terminating NUL, which a pathname address
    // does not need: 2 + 107 = 109 bytes for a path of 107.
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                 static_cast<socklen_t>(sizeof address.sun_family + path.size()));
    // Taken before `close`, which may overwrite errno.
    const int error = result == 0 ? 0 : errno;
    // The caller owns the descriptor only when it asked for it and the connect succeeded.
    // Otherwise it is closed here, yet a connection made this way stays in the backlog and can
    // still be accepted.
    if (connected_fd && result == 0)
        *connected_fd = fd;
    else
        ::close(fd);
    return error;
}

// Turns the error code into an exception, so that a failed count cannot pass for a real number.
std::uint64_t count_open_descriptors() {
    boost::system::error_code ec;
    const std::uint64_t count = ty::count_open_descriptors(ec);
    if (ec)
        throw boost::system::system_error(ec, "count_open_descriptors");
    return count;
}

// The list includes the descriptor of the directory being read, which is closed again on return.
// Comparing the sizes of two such lists cancels it out; taking the highest number from one does
// not.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (entry->d_name[0] != '.')
            fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return fds;
}

// Shared state of the tests that run in this process. `io_` is declared first and so destroyed
// last: the sockets in `accepted_` belong to it and must go before it does.
class acceptor_test : public ::testing::Test {
protected:
    void SetUp() override { log_ = test::recording_log_t::install(); }

    // Each accepted socket is kept in `accepted_`, so a connection stays open on this side until
    // the test drops it. The callback holds `this`, so the listener must not accept after the
    // fixture is gone.
    std::shared_ptr<ty::acceptor_t> make(const std::string& path) {
        return ty::acceptor_t::create(
            io_, [this](const socket_ptr& socket) { accepted_.push_back(socket); }, path);
    }

    // Stops the listener and lets the cancelled accept release its reference.
    void destroy(std::shared_ptr<ty::acceptor_t>& acceptor) {
        // Watches the listener without keeping it alive. The caller must hold no other reference,
        // or the wait below runs into its timeout.
        std::weak_ptr<ty::acceptor_t> weak = acceptor;
        acceptor->stop();
        acceptor.reset();
        // Once the pointer has expired the destructor has run, so callers can check the file and
        // the last log line right away.
        ASSERT_TRUE(run_until(io_, [&] { return weak.expired(); }));
    }

    boost::asio::io_context io_;
    test::temp_dir_t dir_;
    std::shared_ptr<test::recording_log_t> log_;
    std::vector<socket_ptr> accepted_;
};

TEST_F(acceptor_test, replaces_a_stale_file_listens_for_everyone_and_removes_its_file) {
    const std::string path = dir_ / "tally.sock";
    // An ordinary file rather than a socket, so replacing it cannot depend on what kind of file is
    // in the way.
    std::ofstream(path) << "left over";
    // This umask strips all permissions of group and others from a new file. The mode 0666
    // expected below can therefore come only from setting it explicitly after the bind. The umask
    // belongs to the whole process, hence it is put back at once.
    const mode_t old_umask = ::umask(077);
    auto acceptor = make(path);
    ::umask(old_umask);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // A bound socket that does not listen yet refuses connections, so the file may exist before
    // the server takes clients.
    EXPECT_EQ(connect_error(path), ECONNREFUSED) << "listening before start";

    acceptor->start();
    EXPECT_EQ(connect_error(path), 0);
    // The client has already closed its end; the connection is still delivered from the backlog.
    ASSERT_TRUE(run_until(io_, [&] { return accepted_.size() == 1; }));
    EXPECT_TRUE(accepted_.front()->is_open());

    destroy(acceptor);
    // `symlink_status` looks at the name itself, so a dangling link left at the path would count
    // as existing too.
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(path)));
    const std::string quoted = "\"" + path + "\"";
    // Whole lists are compared, so an extra or repeated line at this level fails the test as well.
    EXPECT_EQ(log_->texts(cf_log_info),
              (std::vector<std::string>{"Server on " + quoted + " started",
                                        "Server on " + quoted + " stopped"}));
    EXPECT_EQ(log_->texts(cf_log_debug),
              std::vector<std::string>{"Server on " + quoted + " destroyed"});
    EXPECT_TRUE(log_->texts(cf_log_warning).empty());
    EXPECT_TRUE(log_->texts(cf_log_error).empty());
}

TEST_F(acceptor_test, listener_left_to_the_event_loop_removes_its_file_when_the_loop_goes) {
    // The daemon's shutdown: no stop, the io_context destroys the pending
    // accept with the last reference.
    const std::string path = dir_ / "tally.sock";
    {
        // A loop of its own, since the test needs it to end before the checks while the fixture's
        // loop lives on.
        boost::asio::io_context io;
        auto acceptor = ty::acceptor_t::create(
            io, [](const socket_ptr&) {}, path);
        acceptor->start();
        // From here on the pending accept alone keeps the listener alive.
        acceptor.reset();
        // Runs what is ready without waiting. The file must survive this, which shows that
        // dropping the caller's reference does not end the listener.
        io.poll();
        ASSERT_TRUE(boost::filesystem::exists(boost::filesystem::symlink_status(path)));
    }
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(path)));
    const std::string quoted = "\"" + path + "\"";
    // There is no "stopped" line, because `stop` was never called; only the destructor reports.
    EXPECT_EQ(log_->texts(cf_log_info),
              std::vector<std::string>{"Server on " + quoted + " started"});
    EXPECT_EQ(log_->texts(cf_log_debug),
              std::vector<std::string>{"Server on " + quoted + " destroyed"});
}

TEST_F(acceptor_test, start_on_a_closed_listener_fails_with_listen) {
    auto acceptor = make(dir_ / "tally.sock");
    // Closes the socket before it ever listened, so `start` finds a bad descriptor.
    acceptor->stop();
    try {
        acceptor->start();
        FAIL() << "started";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::bad_file_descriptor);
        // `rfind` with position 0 can match only at the beginning, so this checks that the message
        // starts with the name of the failed operation.
        EXPECT_EQ(std::string(e.what()).rfind("listen: ", 0), 0u) << e.what();
    }
}

TEST_F(acceptor_test, paths_up_to_107_bytes_bind_and_longer_ones_fail) {
    const std::string prefix = dir_.path().string() + "/";
    // Pads the file name to reach the limit whatever the directory is called: a prefix of 27 bytes
    // gets 80 letters. The prefix must be shorter than 107 bytes, or the unsigned subtraction
    // wraps around.
    const std::string longest = prefix + std::string(107 - prefix.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);

    auto acceptor = make(longest);
    acceptor->start();
    EXPECT_EQ(connect_error(longest), 0);
    destroy(acceptor);

    try {
        // One byte more fills all 108 bytes of `sun_path` and leaves no room for the terminating
        // NUL.
        make(longest + "q");
        FAIL() << "a 108-byte path was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::filename_too_long);
        EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
    }
}

TEST_F(acceptor_test, create_failures_name_the_operation_and_the_path) {
    struct case_t {
        std::string path;
        const char* word;
        boost::system::errc::errc_t error;
    };
    const std::vector<case_t> cases = {
        {dir_ / "missing/tally.sock", "bind", boost::system::errc::no_such_file_or_directory},
        // Binds to an address the system chooses; there is no file to chmod.
        {"", "chmod", boost::system::errc::no_such_file_or_directory},
    };
    // A case that does not throw is recorded with ADD_FAILURE, which lets the loop go on to the
    // next one; FAIL would leave the test.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            make(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const boost::filesystem::filesystem_error& e) {
            // The message must start with the operation, and the path must be carried by the
            // exception itself, not just mentioned in its text.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.word) + ": ", 0), 0u) << e.what();
            EXPECT_EQ(e.path1().string(), c.path);
            EXPECT_EQ(e.code(), c.error);
        }
    }
}

TEST_F(acceptor_test, quotes_in_the_path_are_escaped_in_log_lines) {
    const std::string path = dir_ / "a\"b&c.sock";
    auto acceptor = make(path);
    acceptor->start();
    // The escape character is `&`, so a quote becomes `&"` and an ampersand is doubled: `a"b&c` is
    // printed as `a&"b&&c`. The directory is inserted as it is and must contain neither character.
    const std::string printed = "\"" + dir_.path().string() + "/a&\"b&&c.sock\"";
    EXPECT_TRUE(log_->contains(cf_log_info, "Server on " + printed + " started"))
        << log_->texts(cf_log_info)[0];
    destroy(acceptor);
}

TEST_F(acceptor_test, accepts_a_hundred_connections_one_after_another_without_leaking) {
    const std::string path = dir_ / "tally.sock";
    auto acceptor = make(path);
    acceptor->start();
    // Gives the loop time to set up whatever it opens on its first run, so that this is part of
    // the baseline and not taken for a leak.
    run_until(
        io_, [] { return false; }, 50ms);
    const std::size_t descriptors = open_descriptors().size();

    for (std::size_t i = 1; i <= 100; ++i) {
        int client = -1;
        ASSERT_EQ(connect_error(path, &client), 0) << "connection " << i;
        // The count keeps growing because the `reset` below empties the entry but leaves it in the
        // vector; after round 3 there are three entries, all null.
        ASSERT_TRUE(run_until(io_, [&] { return accepted_.size() == i; })) << "connection " << i;
        ::close(client);
        accepted_.back().reset();
    }
    // Both ends of each connection were closed in its round, so one leaked descriptor per round
    // would show as 100 more here.
    EXPECT_EQ(open_descriptors().size(), descriptors);
    destroy(acceptor);
}

// Two listeners exchange their paths, as when a configuration swaps the client
// and PostD sockets: each replaced listener ends after a successor bound a new
// file at its path, and must leave that file alone.
TEST_F(acceptor_test, a_replaced_listener_leaves_its_successors_socket_file_alone) {
    const std::string first_path = dir_ / "first.sock";
    const std::string second_path = dir_ / "second.sock";
    const auto exists = [](const std::string& path) {
        return boost::filesystem::exists(boost::filesystem::symlink_status(path));
    };

    // Ended by stop(), in the order a configuration change takes.
    auto first = make(first_path);
    // The order that follows matters: `on_second_path` binds while `second` is still alive and
    // takes over its path. `first` then ends and frees its own path for `on_first_path`. When
    // `second` ends last, the file at its path is no longer its own.
    auto second = make(second_path);
    first->start();
    second->start();
    auto on_second_path = make(second_path);
    destroy(first);
    auto on_first_path = make(first_path);
    destroy(second);
    on_second_path->start();
    on_first_path->start();
    // Connecting proves more than that the file exists: it must still lead to the successor that
    // listens there.
    EXPECT_EQ(connect_error(second_path), 0);
    EXPECT_EQ(connect_error(first_path), 0);

    destroy(on_second_path);
    destroy(on_first_path);
    // The successors do own the files at their paths, so they remove them.
    EXPECT_FALSE(exists(first_path));
    EXPECT_FALSE(exists(second_path));

    // Ended by its last reference going, with the loop that held its accept.
    std::shared_ptr<ty::acceptor_t> successor;
    {
        // Declared before `old`, and destroyed at the end of the block, which releases the pending
        // accept and with it the replaced listener.
        boost::asio::io_context old_io;
        auto old = ty::acceptor_t::create(
            old_io, [](const socket_ptr&) {}, first_path);
        old->start();
        old.reset();
        // Bound on the fixture's loop while the accept pending on `old_io` still keeps the
        // replaced listener alive, so that one ends after its file was replaced.
        successor = make(first_path);
        successor->start();
    }
    EXPECT_EQ(connect_error(first_path), 0);
    destroy(successor);
    EXPECT_FALSE(exists(first_path));
}

TEST_F(acceptor_test,
       an_accept_that_completed_before_stop_is_handed_over_and_nothing_more_is_accepted) {
    const std::string path = dir_ / "tally.sock";
    auto acceptor = make(path);
    acceptor->start();
    int first = -1;
    int second = -1;
    // Both connects succeed before the loop has run, because the kernel completes them as soon as
    // there is room in the backlog.
    ASSERT_EQ(connect_error(path, &first), 0);
    ASSERT_EQ(connect_error(path, &second), 0);
    // Handing over the first connection arms the next accept, which takes the
    // waiting second one at once; its completion is queued when stop() comes,
    // as when a configuration change runs first in the same turn of the loop.
    ASSERT_TRUE(run_until(io_, [&] { return accepted_.size() == 1; }));
    std::weak_ptr<ty::acceptor_t> weak = acceptor;
    acceptor->stop();
    acceptor.reset();
    // An exception thrown by a handler comes out of the loop; catching it here reports it as the
    // cause and still lets the counts below be checked.
    try {
        EXPECT_TRUE(run_until(io_, [&] { return weak.expired(); }))
            << "an accept is still armed after stop";
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the event loop ended: " << e.what();
    }
    // The first connection and the one whose accept had completed: a count of 1 would mean a
    // client was connected and then dropped without being served.
    ASSERT_EQ(accepted_.size(), 2u) << "the connection accepted before stop was lost";
    EXPECT_TRUE(accepted_.back()->is_open());
    EXPECT_TRUE(log_->texts(cf_log_warning).empty());
    EXPECT_TRUE(log_->texts(cf_log_error).empty());
    ::close(first);
    ::close(second);
}

// A socket at its cap takes the connections beyond it and closes them at once, rather than
// leaving them in the backlog ahead of root's; one Warning tells of them. A place that frees
// is taken again.
TEST_F(acceptor_test, connections_over_the_cap_are_closed_at_once_with_one_warning) {
    if (::getuid() != 0)
        GTEST_SKIP() << "only root's connections reach the cap: other users stop at their share";
    const std::string path = dir_ / "tally.sock";
    ty::descriptor_reserve_t descriptors;
    // With a cap of 3, five clients leave two to be closed. Declared before the listener, which is
    // given a pointer to it.
    ty::socket_admission_t admission(descriptors, ty::connection_limits_t::reserved_descriptors, 3,
                                     1);
    auto acceptor = ty::acceptor_t::create(
        io_, [this](const socket_ptr& socket) { accepted_.push_back(socket); }, path, &admission);
    acceptor->start();
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) {
        int client = -1;
        ASSERT_EQ(connect_error(path, &client), 0) << "connection " << i;
        clients.push_back(client);
    }
    // Polls without waiting. POLLRDHUP reports that the other end has closed; nothing is ever sent
    // to these clients, so an event means a hang-up.
    const auto hung_up = [](int fd) {
        pollfd hangup{fd, POLLRDHUP, 0};
        return ::poll(&hangup, 1, 0) == 1;
    };
    // Connections are accepted in the order they were made, so the last two, at index 3 and 4, are
    // the ones beyond the cap.
    ASSERT_TRUE(run_until(io_, [&] { return hung_up(clients[3]) && hung_up(clients[4]); }));
    // Runs on for a while, so that a wrongly closed client or a second warning has time to appear
    // before the checks.
    run_until(
        io_, [] { return false; }, 50ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(hung_up(clients[i])) << "connection " << i;
    EXPECT_EQ(accepted_.size(), 3u);
    EXPECT_EQ(log_->texts(cf_log_warning),
              std::vector<std::string>{"Server on \"" + path +
                                       "\": 3 connections, its cap; further connections over it "
                                       "are closed at once"});

    // Drops the oldest connection, which takes the count from 3 to 2 and frees one place for the
    // next client.
    accepted_.erase(accepted_.begin());
    int again = -1;
    ASSERT_EQ(connect_error(path, &again), 0);
    ASSERT_TRUE(run_until(io_, [&] { return accepted_.size() == 3; }));
    EXPECT_FALSE(hung_up(again));
    // Getting back to the cap with a connection that fits under it must not warn again.
    EXPECT_EQ(log_->texts(cf_log_warning).size(), 1u);
    for (int client : clients)
        ::close(client);
    ::close(again);
    // The vector belongs to the fixture and outlives `admission`, so the connections are let go
    // while that still exists.
    accepted_.clear();
    destroy(acceptor);
}

// Runs in a child process, since it lowers the descriptor limit: returns an
// empty text when the listener survived running out of descriptors.
std::string survive_descriptor_shortage(const std::string& path) {
    auto log = test::recording_log_t::install();
    boost::asio::io_context io;
    int accepted = 0;
    auto acceptor = ty::acceptor_t::create(
        io, [&](const socket_ptr&) { ++accepted; }, path);
    acceptor->start();

    // One ordinary accept and one timer wait first, so that every code path
    // taken later has run once while descriptors were still free: the
    // undefined-behaviour sanitizer probes a vtable through a pipe the first
    // time it checks a call on a type, and reports an invalid vptr when no
    // pipe can be made. The retry after EMFILE waits on a steady timer.
    const boost::system::error_code emfile(EMFILE, boost::system::system_category());
    const std::string reason = emfile.message();
    // The shortage must match its own condition and neither of the other two, so that code telling
    // these errors apart by condition cannot take one for another.
    if (emfile != boost::system::errc::too_many_files_open ||
        emfile == boost::system::errc::operation_canceled ||
        emfile == boost::system::errc::invalid_argument)
        return "EMFILE compares wrongly with the conditions";
    int warm_up = -1;
    if (connect_error(path, &warm_up) != 0 || !run_until(io, [&] { return accepted == 1; }))
        return "the first connection was not accepted";
    ::close(warm_up);
    // From here the counter stands for the second connection alone: 0 during the shortage, 1 after
    // it.
    accepted = 0;
    bool waited = false;
    boost::asio::steady_timer warm_up_timer(io, 1ms);
    warm_up_timer.async_wait([&](const boost::system::error_code&) { waited = true; });
    if (!run_until(io, [&] { return waited; }))
        return "the warm-up timer did not fire";

    // Made while descriptors are still free, since none can be opened once the limit is reached.
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);

    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    const auto fds = open_descriptors();
    // Only the soft limit is lowered; the hard one stays, which allows raising the soft one again
    // later.
    rlimit lowered = original;
    // The limit is one above the highest number allowed: with 12 as the highest open descriptor it
    // becomes 13. The list also held the directory's descriptor, closed by now, so a number below
    // the limit can be free.
    lowered.rlim_cur = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()) + 1);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        return std::string("setrlimit: ") + std::strerror(errno);
    // Fill any gap below the limit, so that the accept really finds none free.
    std::vector<int> fillers;
    // Ends when `open` fails, which is when no number is left.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Connecting takes no new descriptor. The connection waits in the backlog, and the accept is
    // what fails.
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::string("connect: ") + std::strerror(errno);

    const std::string warning = "Server on \"" + path + "\": accept: " + reason +
                                ", accepting again every 100 ms until it succeeds";
    try {
        if (!run_until(io, [&] { return !log->texts(cf_log_warning).empty(); }))
            return "no warning while out of descriptors";
        // Several retries fail meanwhile; none may end the loop.
        run_until(
            io, [] { return false; }, 400ms);
        // At one try every 100 ms, about four have failed by now, and the client must still be
        // waiting.
        if (accepted != 0)
            return "accepted without a free descriptor";

        // Frees the descriptors and restores the limit, after which the next retry takes the
        // waiting client without a new connect.
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original);
        if (!run_until(io, [&] { return accepted == 1; }))
            return "not accepted after descriptors were freed";
    } catch (const std::exception& e) {
        return std::string("the event loop ended: ") + e.what();
    }
    // Exactly one warning may be there for the whole shortage, so the failed retries must have
    // stayed silent.
    if (log->texts(cf_log_warning) != std::vector<std::string>{warning})
        return "warnings: " +
               (log->texts(cf_log_warning).empty() ? "" : log->texts(cf_log_warning).front());
    if (!log->contains(cf_log_info, "Server on \"" + path + "\" accepts connections again"))
        return "no recovery line";
    return "";
}

// Runs in a child process, since it lowers the descriptor limit: returns an empty text when
// the listener kept the reserve of free descriptors and accepted again once some were closed.
std::string keep_descriptors_for_the_store(const std::string& path) {
    auto log = test::recording_log_t::install();
    boost::asio::io_context io;
    std::vector<socket_ptr> accepted;
    auto acceptor = ty::acceptor_t::create(
        io, [&](const socket_ptr& socket) { accepted.push_back(socket); }, path);

    // The clients' sockets exist before the limit is lowered, so that only the accepts take
    // descriptors from now on.
    std::vector<int> clients;
    // With 40 clients there are more than the limit set below can serve, so the listener has to
    // stop on its own.
    for (int i = 0; i < 40; ++i)
        clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    const std::uint64_t free_at_start = 45;
    // Counts the open descriptors instead of taking the highest number, because gaps below the
    // limit can be used too. With 60 open, the limit becomes 105.
    lowered.rlim_cur = static_cast<rlim_t>(count_open_descriptors() + free_at_start);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        return std::string("setrlimit: ") + std::strerror(errno);
    acceptor->start();

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The loop does not run meanwhile, so the backlog must have room for these connections; a
    // blocking connect would wait for it.
    for (int client : clients) {
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return std::string("connect: ") + std::strerror(errno);
    }
    // With 45 free and a reserve of 32, the listener may take 13 connections and leaves the other
    // 27 waiting.
    const std::size_t expected = free_at_start - ty::connection_limits_t::reserved_descriptors;
    run_until(
        io, [] { return false; }, 500ms);
    if (accepted.size() != expected)
        return "accepted " + std::to_string(accepted.size()) + " connections, not " +
               std::to_string(expected);
    // Continuing the example of 60 open at the start: 105 - (60 + 13) = 32, exactly the reserve,
    // which is still enough.
    if (lowered.rlim_cur - count_open_descriptors() < ty::connection_limits_t::reserved_descriptors)
        return "the reserve was not kept";
    const std::string warning = "Server on \"" + path + "\": fewer than 32 descriptors are free, " +
                                "accepting again when more are";
    if (log->texts(cf_log_warning) != std::vector<std::string>{warning})
        return "warnings: " +
               (log->texts(cf_log_warning).empty() ? "none" : log->texts(cf_log_warning).front());

    // Closes 10 of the 13 connections, leaving 3. The listener must then take 10 of the waiting
    // clients and stop at 13 again.
    accepted.resize(expected - 10);
    if (!run_until(io, [&] { return accepted.size() == expected; }))
        return "not accepted again after descriptors were freed";
    if (!log->contains(cf_log_info, "Server on \"" + path + "\" accepts connections again"))
        return "no recovery line";
    return "";
}

// Runs `body` in a child process and reports the text it returns.
std::string in_child_process(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::close(report[0]);
        ::alarm(60);
        // The alarm set before this ends a hanging body by a signal, which the parent reports, so
        // the test cannot block forever.
        const std::string failure = body();
        // The child leaves through `_exit`, which neither unwinds the stack nor runs exit
        // handlers: the temporary directory and the test framework's state belong to the parent
        // and must not be cleaned up twice.
        if (!failure.empty())
            test::write_all(report[1], failure.data(), failure.size());
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[256];
    // The end of the stream comes once all write ends are closed, which is why the parent closed
    // its own first. Reading before `waitpid` keeps a child with a long report from blocking on a
    // full pipe.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return "waitpid failed";
    if (!WIFEXITED(status))
        return "child ended by signal " + std::to_string(WTERMSIG(status));
    // The body's own failures come with a text, so a bare non-zero status means that something
    // else ended the child or that the report was lost.
    if (WEXITSTATUS(status) != 0 && failure.empty())
        return "child failed without a reason";
    return failure;
}

TEST(acceptor_descriptor_test,
     running_out_of_descriptors_delays_the_accept_instead_of_ending_the_process) {
    // Made in the parent, whose destructor removes it after the child has ended.
    test::temp_dir_t dir;
    const std::string path = dir / "tally.sock";
    // Comparing with the empty text makes the child's reason appear in the failure message.
    EXPECT_EQ(in_child_process([&] { return survive_descriptor_shortage(path); }), "");
}

TEST(acceptor_descriptor_test, keeps_descriptors_in_reserve_for_the_store) {
    test::temp_dir_t dir;
    const std::string path = dir / "tally.sock";
    EXPECT_EQ(in_child_process([&] { return keep_descriptors_for_the_store(path); }), "");
}

}  // namespace
