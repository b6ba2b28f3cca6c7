// Disk full: the store folder is a small memory file system that a filler file fills up while
// the daemon runs. Inserts then fail; no stored event is deleted to make room for them, the
// daemon keeps its file and keeps answering, and stores again once the space is back; a size
// limit lowered meanwhile is put in force then. Needs the right to mount (root); skipped
// otherwise.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/fault_probes.h"
#include "support/keeld_session.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/small_disk.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const char disk_full[] = "Cannot execute statement: No space left on device";

// The events counted in the daemon's summaries of repeated refusals.
std::uint64_t counted_refusals(const std::string& log) {
    const std::string marker = " more events were not stored: ";
    const std::string prefix = "Incident store: ";
    std::uint64_t counted = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const auto start = log.rfind(prefix, at) + prefix.size();
        counted += std::stoull(log.substr(start, at - start));
    }
    return counted;
}

// Also: the full disk is named in the Warnings, a removal it stops is one of them, and the
// refused events are one Warning and then counts, not a line each.
TEST(fault_disk_full_test, inserts_fail_without_deleting_and_resume_with_space) {
    test::temp_dir_t root;
    test::daemon_layout_t layout(root.path());
    test::small_disk_t disk(layout.store_dir, "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs for the store (" << disk.error()
                     << "); run as root to test a full disk";

    test::keeld_session_t keeld(layout);
    keeld.start(test::make_config(layout, ov::LOG_LEVEL_DEBUG));
    test::client_peer_t client(layout.client_socket);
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
    EXPECT_EQ(test::count_of(
                  log, std::string("Warning: Incident store: Event was not stored: ") + disk_full),
              1u)
        << log;
    EXPECT_TRUE(keeld.process().wait_for_log(
        std::string(" more events were not stored: ") + disk_full, 30s));
    ty::ClientMessage remove;
    remove.set_tag(ty::ClientMessage::REMOVE_EVENTS);
    remove.add_event_ids(1);
    test::write_frame(client.fd(), remove);
    EXPECT_TRUE(keeld.process().wait_for_log(
        std::string("Warning: Incident store: Events were not removed: ") + disk_full, 30s))
        << keeld.process().log();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (counted_refusals(keeld.process().log()) < 19 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counted_refusals(keeld.process().log()), 19u) << keeld.process().log();
    EXPECT_EQ(keeld.process().log().find("Database size limit has been reached"),
              std::string::npos);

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

// A limit lowered while the disk is full cannot be applied then; once space is back it is applied
// without another revision: the file comes down to the limit and the deletions are announced.
TEST(fault_disk_full_test, a_limit_lowered_on_a_full_disk_is_applied_once_space_returns) {
    test::temp_dir_t root;
    test::daemon_layout_t layout(root.path());
    // Room for about 70 MB of events, and for the journal of the repack once space is back.
    test::small_disk_t disk(layout.store_dir, "160m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs for the store (" << disk.error()
                     << "); run as root to test a full disk";

    test::keeld_session_t keeld(layout);
    ov::TallyDConfig config = test::make_config(layout, ov::LOG_LEVEL_DEBUG);
    config.set_max_event_store_size(200 << 20);
    keeld.start(config);
    test::client_peer_t client(layout.client_socket);
    client.subscribe();
    {
        test::postd_peer_t postd(layout.postd_socket);
        ASSERT_TRUE(test::send_announced(postd, client, 700, [](std::uint64_t) { return 100000; }));
    }
    const std::string file = layout.store_dir + "/events.db";
    const std::set<std::uint64_t> before = test::stored_event_ids(file);
    // The smallest limit: 12,800 pages of 4 kB.
    const std::uintmax_t limit_bytes = 12800 * 4096;
    ASSERT_GT(boost::filesystem::file_size(file), limit_bytes);

    const std::string filler = disk.fill();
    config.set_max_event_store_size(0);
    keeld.apply(config, 2);
    ASSERT_TRUE(keeld.process().wait_for_log(
        std::string("Warning: Incident store: Size limit was not applied: ") + disk_full, 60s))
        << keeld.process().log();
    client.read_until([] { return false; }, 500ms);
    EXPECT_TRUE(client.removed().empty());

    // Space returns, events keep coming, no revision.
    boost::filesystem::remove(filler);
    {
        test::postd_peer_t postd(layout.postd_socket);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (std::uint64_t n = 1000;
             client.removed().empty() && std::chrono::steady_clock::now() < deadline; ++n) {
            postd.send(test::numbered_mail_event(n));
            client.read_until([] { return false; }, 1s);
        }
    }
    ASSERT_FALSE(client.removed().empty()) << keeld.process().log();
    // The deletions are announced before the file is repacked.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (boost::filesystem::file_size(file) > limit_bytes &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_LE(boost::filesystem::file_size(file), limit_bytes);
    const std::set<std::uint64_t> after = test::stored_event_ids(file);
    std::vector<std::uint64_t> deleted;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::back_inserter(deleted));
    EXPECT_EQ(std::set<std::uint64_t>(client.removed().begin(), client.removed().end()),
              std::set<std::uint64_t>(deleted.begin(), deleted.end()));
    EXPECT_EQ(test::store_files(layout.store_dir), std::vector<std::string>{"events.db"});
    EXPECT_EQ(test::count_of(keeld.process().log(), "Size limit was not applied"), 1u);
}

}  // namespace
