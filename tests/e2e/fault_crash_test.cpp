// Crash consistency: the daemon is killed with SIGKILL at a random moment while PostD streams
// events. Whatever it announced before dying must be in the store, whole, after a restart on
// the same folder, and SQLite must find the file sound.

#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/fault_probes.h"
#include "support/keeld_session.h"
#include "support/postd_writer.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(fault_crash_test, announced_events_survive_sigkill) {
    test::memory_dir_t root;
    test::daemon_layout_t layout(root.path());
    const ov::TallyDConfig config = test::make_config(layout, ov::LOG_LEVEL_WARNING);
    std::map<std::uint64_t, ty::Event> announced;
    std::mt19937 random(std::random_device{}());

    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::keeld_session_t keeld(layout);
        keeld.start(config);
        test::client_peer_t client(layout.client_socket);
        client.subscribe();
        test::postd_writer_t postd(layout.postd_socket, round * 1000000u, 1000000);

        ASSERT_TRUE(client.read_until([&] { return !client.added().empty(); }, 60s));
        const auto delay = std::chrono::milliseconds(random() % 1500);
        client.read_until([] { return false; }, delay);
        keeld.process().signal(SIGKILL);
        ASSERT_TRUE(keeld.process().wait_exit());
        // Notifications sent before the end are still in the socket.
        client.read_until([] { return false; }, 2s);
        postd.stop();
        announced.insert(client.added().begin(), client.added().end());

        // The file as SQLite sees it after the crash (it rolls back a hot journal first).
        const std::string file = layout.store_dir + "/events.db";
        EXPECT_EQ(test::sqlite_rows(file, "PRAGMA integrity_check;"),
                  std::vector<std::string>{"ok"});
        EXPECT_TRUE(test::sqlite_rows(file, "PRAGMA foreign_key_check;").empty());
        for (const std::string& name : test::store_files(layout.store_dir))
            EXPECT_TRUE(name == "events.db" || name == "events.db-journal")
                << "the store gave up its file: " << name;
    }

    test::keeld_session_t keeld(layout);
    keeld.start(config);
    test::client_peer_t client(layout.client_socket);
    std::vector<std::uint64_t> ids;
    for (const auto& entry : announced)
        ids.push_back(entry.first);
    std::size_t found = 0;
    for (std::size_t begin = 0; begin < ids.size(); begin += 500) {
        const std::vector<std::uint64_t> batch(ids.begin() + begin,
                                               ids.begin() + std::min(ids.size(), begin + 500));
        const auto reply = client.request(test::load_by_ids_request(batch));
        ASSERT_FALSE(reply.has_error()) << reply.error().ShortDebugString();
        ASSERT_EQ(reply.events_size(), static_cast<int>(batch.size()));
        for (const auto& event : reply.events()) {
            EXPECT_EQ(event.SerializeAsString(), announced.at(event.event_id()).SerializeAsString())
                << "event " << event.event_id() << " is not whole";
            ++found;
        }
    }
    EXPECT_EQ(found, announced.size());
}

}  // namespace
