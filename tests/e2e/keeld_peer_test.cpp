// The stand-in configuration daemon that scripts/run uses for a local try-out: it starts the
// real daemon on a folder, and an interrupt stops both cleanly; and scripts/run itself, as far as
// it decides which folder the try-out uses.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/client_peer.h"
#include "support/command.h"
#include "support/daemon_process.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/temp_dir.h"
#include "support/try_out.h"

namespace {

// A client and a PostD connection on the try-out in `folder` work together.
void expect_served(const std::string& folder) {
    test::client_peer_t client(folder + "/client.sock");
    test::postd_peer_t postd(folder + "/postd.sock");
    client.subscribe();
    postd.send(test::addressed_mail_event("a@example.org", "b@example.org", 1700000000));
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
}

TEST(keeld_peer_test, serves_a_folder_and_stops_cleanly_on_interrupt) {
    test::temp_dir_t dir;
    const std::string folder = dir / "try-out";
    test::daemon_process_t peer(test::try_out_options(folder, dir / "stderr.log"));

    ASSERT_TRUE(test::try_out_ready(peer, folder)) << peer.log();
    expect_served(folder);
    // Debug logging goes to stderr.
    EXPECT_TRUE(peer.wait_for_log("Debug: PostD 0x1: --> EVENT_NOTIFICATION"));

    peer.signal(SIGINT);
    EXPECT_EQ(peer.wait_exit(), std::optional<int>(0)) << peer.log();
    EXPECT_FALSE(peer.killed_by_signal());
    EXPECT_NE(peer.log().find("Exit with status 107"), std::string::npos);
    EXPECT_FALSE(test::path_exists(folder + "/client.sock"));
    EXPECT_FALSE(test::path_exists(folder + "/postd.sock"));
    EXPECT_TRUE(test::path_exists(folder + "/store/events.db"));
}

TEST(keeld_peer_test, refuses_a_folder_where_a_try_out_answers_but_not_a_stale_socket_file) {
    test::temp_dir_t dir;
    const std::string folder = dir / "try-out";
    {
        test::daemon_process_t first(test::try_out_options(folder, dir / "first.log"));
        ASSERT_TRUE(test::try_out_ready(first, folder)) << first.log();

        test::command_options_t second;
        second.program = TALLYD_KEELD_PEER;
        second.argv = {TALLYD_KEELD_PEER, TALLYD_BINARY, folder};
        second.timeout = std::chrono::seconds(20);
        const test::command_result_t refused = test::run_command(second);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "tallyd-keeld-peer: a daemon already runs on " + folder +
                                   " (its client socket answers); stop that try-out first or "
                                   "choose another folder\n");
        // The first try-out keeps its sockets.
        expect_served(folder);

        first.signal(SIGINT);
        EXPECT_EQ(first.wait_exit(), std::optional<int>(0)) << first.log();
    }

    // A socket file nobody listens on any more, as a daemon that was killed leaves it.
    const std::string client_socket = folder + "/client.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, client_socket.c_str(), client_socket.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    test::daemon_process_t again(test::try_out_options(folder, dir / "again.log"));
    ASSERT_TRUE(test::try_out_ready(again, folder)) << again.log();
    expect_served(folder);
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(), std::optional<int>(0)) << again.log();
}

// scripts/run in a stand-in checkout where installing and building do nothing and the peer only
// prints the folder it was given: a relative folder is taken from the caller's directory.
TEST(keeld_peer_test, run_script_takes_a_relative_folder_from_the_callers_directory) {
    test::temp_dir_t dir;
    namespace fs = boost::filesystem;
    const fs::path checkout = dir.path() / "checkout";
    const fs::path caller = dir.path() / "caller";
    const fs::path tools = dir.path() / "tools";
    for (const fs::path& p : {checkout / "scripts", checkout / "build/tests", caller, tools})
        fs::create_directories(p);
    fs::copy_file(fs::path(TALLYD_SOURCE_DIR) / "scripts/run", checkout / "scripts/run");
    const auto script = [](const fs::path& path, const std::string& body) {
        std::ofstream(path.string()) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    };
    script(checkout / "scripts/install-deps", "exit 0\n");
    script(tools / "cmake", "exit 0\n");
    script(checkout / "build/tests/tallyd-keeld-peer", "printf '%s\\n' \"$2\"\n");

    struct case_t {
        std::string argument;
        fs::path folder;
    };
    const case_t cases[] = {
        {"trydir", caller / "trydir"},
        {"nested/deeper", caller / "nested/deeper"},
        {"../beside", dir.path() / "beside"},
        {(dir.path() / "absolute").string(), dir.path() / "absolute"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.argument);
        test::command_options_t run;
        run.program = (checkout / "scripts/run").string();
        run.argv = {run.program, c.argument};
        run.cwd = caller.string();
        run.env["PATH"] = tools.string() + ":" + std::getenv("PATH");
        run.timeout = std::chrono::seconds(20);
        const test::command_result_t result = test::run_command(run);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.folder.string() + "\n");
        EXPECT_TRUE(fs::is_directory(c.folder));
    }
    EXPECT_FALSE(fs::exists(checkout / "trydir"));
    EXPECT_FALSE(fs::exists(checkout / "nested"));
}

}  // namespace
