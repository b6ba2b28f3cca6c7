// Disk full: the store folder is a small memory file system that a filler file fills up while
// the daemon runs. Inserts then fail; no stored event is deleted to make room for them, the
// daemon keeps its file and keeps answering, and stores again once the space is back.
// Needs the right to mount (root); skipped otherwise.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_peers.h"
#include "support/keeld_session.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(fault_disk_full_test, inserts_fail_without_deleting_and_resume_with_space) {
    test::temp_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::small_disk_t disk(layout.store_dir, "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs for the store (" << disk.error()
                     << "); run as root to test a full disk";

    test::keeld_session_t keeld(layout);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_DEBUG));
    test::announcement_client_t client(layout.client_socket);
    client.subscribe();
    {
        test::postd_writer_t postd(layout.postd_socket, 0, 20);
        ASSERT_TRUE(client.read_until([&] { return client.added_count() == 20; }, 60s));
    }

    const std::string filler = disk.fill();
    {
        test::postd_writer_t postd(layout.postd_socket, 100, 20);
        ASSERT_TRUE(postd.wait_finished(30s));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (test::count_of(keeld.process().log(), "Cannot insert event") < 20 &&
               std::chrono::steady_clock::now() < deadline)
            client.read_until([] { return false; }, 100ms);
    }
    const std::string log = keeld.process().log();
    EXPECT_EQ(test::count_of(log, "Cannot insert event"), 20u) << log;
    EXPECT_EQ(client.added_count(), 20u) << "events were stored on a full disk";
    EXPECT_TRUE(client.removed().empty()) << "events were deleted for a full disk";
    EXPECT_EQ(client.alarms(), 0) << "the store gave up its file for a full disk";
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), 20);
    EXPECT_TRUE(keeld.process().running());

    boost::filesystem::remove(filler);
    {
        test::postd_writer_t postd(layout.postd_socket, 200, 10);
        ASSERT_TRUE(client.read_until([&] { return client.added_count() == 30; }, 60s))
            << client.added_count() << " events announced; the daemon's log:\n"
            << keeld.process().log();
    }
    EXPECT_EQ(client.request(test::load_ids_request()).event_ids_size(), 30);
    EXPECT_EQ(test::store_files(layout.store_dir), std::vector<std::string>{"events.db"});
}

}  // namespace
