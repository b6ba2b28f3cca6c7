// Revisions in quick succession while PostD keeps connecting: every revision moves the store
// and both sockets, and a PostD writer connects to the old and the new PostD socket and sends an
// event on each connection. Listeners are replaced while accepts are under way; none of that may
// end the daemon. The events queued in a store move on with every revision, and each one the
// daemon read ends up stored once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/daemon_fixture.h"
#include "support/fault_probes.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/sqlite_probe.h"

namespace {

constexpr std::uint32_t revisions = 400;

class fault_rapid_revisions_test : public test::daemon_fixture_t {};

TEST_F(fault_rapid_revisions_test, revisions_moving_sockets_under_postd_traffic_are_all_applied) {
    // Debug, to count the events the daemon read.
    auto config = test::make_config(layout_);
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

    // The store given up last is idle and may be read from outside; the current one is asked
    // through the daemon until it holds every event read, and is then idle as well.
    const std::string& idle_store = stores[(revisions + 1) % 2];
    const std::size_t in_idle_store = std::stoull(
        test::sqlite_rows(idle_store + "/events.db", "SELECT COUNT(*) FROM event;").at(0));
    std::uint64_t serial = 0;
    std::size_t read = 0;
    std::size_t in_current_store = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        read = test::count_of(log(), ": --> EVENT_NOTIFICATION");
        in_current_store = static_cast<std::size_t>(
            client.request(test::load_ids_request(), ++serial).event_ids_size());
    } while (in_idle_store + in_current_store != read &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(in_idle_store + in_current_store, read) << "events stored of those read";
    std::set<std::string> distinct;
    std::size_t rows = 0;
    for (const std::string& store : stores) {
        for (const std::string& row :
             test::sqlite_rows(store + "/events.db", "SELECT scan_start FROM mail_event;")) {
            ++rows;
            distinct.insert(row);
        }
    }
    EXPECT_EQ(distinct.size(), rows) << "events stored twice";
}

}  // namespace
