// The stand-in configuration daemon that scripts/run uses for a local try-out: it starts the
// real daemon on a folder, and an interrupt stops both cleanly.

#include <signal.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon_process.h"
#include "support/keeld_session.h"
#include "support/socket_peers.h"
#include "support/temp_dir.h"

namespace {

TEST(keeld_peer_test, serves_a_folder_and_stops_cleanly_on_interrupt) {
    test::temp_dir_t dir;
    const std::string folder = dir / "try-out";
    test::daemon_process_t::options_t options;
    options.binary = TALLYD_KEELD_PEER;
    options.args = {TALLYD_BINARY, folder};
    options.stderr_path = dir / "stderr.log";
    options.with_monitor = false;
    test::daemon_process_t peer(options);

    ASSERT_TRUE(peer.wait_for_log("Server on \"" + folder + "/postd.sock\" started")) << peer.log();
    {
        test::client_peer_t client(folder + "/client.sock");
        test::postd_peer_t postd(folder + "/postd.sock");
        client.subscribe();
        postd.send(test::make_mail_event("a@example.org", "b@example.org", 1700000000));
        EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    }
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

}  // namespace
