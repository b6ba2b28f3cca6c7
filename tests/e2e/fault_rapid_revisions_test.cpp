// Revisions in quick succession while PostD keeps connecting: every revision moves the store
// and both sockets, and a PostD writer connects to the old and the new PostD socket and sends an
// event on each connection. Listeners are replaced while accepts are under way; none of that may
// end the daemon.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/daemon_fixture.h"
#include "support/socket_peers.h"

namespace {

constexpr std::uint32_t revisions = 400;

class fault_rapid_revisions_test : public test::daemon_fixture_t {};

TEST_F(fault_rapid_revisions_test, revisions_moving_sockets_under_postd_traffic_are_all_applied) {
    auto config = test::make_config(layout_, ov::LOG_LEVEL_INFO);
    const std::string stores[2] = {layout_.root + "/store-a", layout_.root + "/store-b"};
    const std::string client_sockets[2] = {layout_.root + "/client-a.sock",
                                           layout_.root + "/client-b.sock"};
    const std::string postd_sockets[2] = {layout_.root + "/postd-a.sock",
                                          layout_.root + "/postd-b.sock"};
    const auto move_to = [&](std::uint32_t side) {
        config.set_var_lib_dir(stores[side]);
        config.set_client_socket_path(client_sockets[side]);
        config.set_postd_socket_path(postd_sockets[side]);
    };
    move_to(0);
    auto& keeld = launch_configured(config);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread writer([&] {
        std::uint64_t serial = 0;
        while (!stop) {
            for (const std::string& path : postd_sockets) {
                try {
                    test::postd_peer_t postd(path);
                    postd.send(test::addressed_mail_event("a@example.org", "b@example.org",
                                                          1700000000 + ++serial));
                    ++sent;
                } catch (const std::runtime_error&) {
                    // Not listening at this moment, or closed while we wrote.
                }
            }
        }
    });

    std::uint32_t acknowledged = 1;
    try {
        for (std::uint32_t revision = 2; revision <= revisions; ++revision) {
            move_to(revision % 2);
            keeld.apply(config, revision);
            acknowledged = revision;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "after revision " << acknowledged << ": " << e.what();
    }
    stop = true;
    writer.join();
    ASSERT_EQ(acknowledged, revisions);
    EXPECT_GT(sent.load(), 0u) << "no PostD connection got through while revisions were applied";

    test::client_peer_t client(config.client_socket_path());
    client.subscribe();
    test::postd_peer_t postd(config.postd_socket_path());
    postd.send(test::addressed_mail_event("last@example.org", "b@example.org", 1800000000));
    EXPECT_EQ(client.notification(ty::ServerMessage::EVENTS_ADDED).events_size(), 1);
    EXPECT_EQ(log().find("Server: accept"), std::string::npos);
}

}  // namespace
