// A change of the store directory while thousands of events wait in the old store's queue (PostD
// decides how many): the daemon acknowledges the revision and answers clients at once, the
// events not yet started move to the new store and are announced there, and every event the
// daemon read is stored exactly once, in one of the two stores.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_peer.h"
#include "support/daemon_fixture.h"
#include "support/fault_probes.h"
#include "support/io_throttle.h"
#include "support/postd_writer.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A daemon whose event loop waited for the old queue would take many seconds here.
constexpr std::uint64_t prompt_ms = 2000;
constexpr std::uint64_t connections = 20;

std::uint64_t milliseconds(clock_type::duration elapsed) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

class fault_store_change_test : public test::daemon_fixture_t {
protected:
    // Every connection writes `per_connection` numbered events; returns once the daemon has read
    // them all.
    void send_burst(std::uint64_t per_connection) {
        total_ = connections * per_connection;
        for (std::uint64_t c = 0; c < connections; ++c)
            writers_.push_back(std::make_unique<test::postd_writer_t>(
                layout_.postd_socket, c * per_connection, per_connection));
        const auto deadline = clock_type::now() + 120s;
        while (read_events() < total_ && clock_type::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(read_events(), total_);
    }

    std::uint64_t read_events() const { return test::count_of(log(), ": --> EVENT_NOTIFICATION"); }

    // Moves the store to `new_store` while the old one has a long queue, and checks everything the
    // change promises.
    void change_store(const std::string& new_store) {
        const std::string old_file = layout_.store_dir + "/events.db";
        const std::uint64_t stored_before = test::count_of(log(), "Mail event was inserted");
        ASSERT_LT(stored_before + 1000, total_) << "no queue to speak of";

        auto config = test::make_config(layout_);
        config.set_var_lib_dir(new_store);
        const auto sent = clock_type::now();
        keeld().send_config(2, config);
        test::keeld_session_t::expect_tag(keeld().next(),
                                          test::keeld_message_t::MY_INFO_NOTIFICATION);
        EXPECT_LT(milliseconds(clock_type::now() - sent), prompt_ms) << "until MY_INFO";
        // A client's request goes ahead of the events moved to the new store.
        test::client_peer_t fresh(layout_.client_socket);
        fresh.subscribe();
        EXPECT_LT(milliseconds(clock_type::now() - sent), prompt_ms) << "until a request's answer";
        const auto reloaded = fresh.request(test::load_ids_request());
        EXPECT_TRUE(subscriber_->read_until([&] { return subscriber_->alarms() == 1; }, 20s))
            << "the subscriber of the old store was not told";

        // The old store is gone with the change: what it holds now is final.
        const std::vector<std::string> old_rows =
            test::sqlite_rows(old_file, "SELECT scan_start FROM mail_event;");
        const std::uint64_t moved = total_ - old_rows.size();
        const auto deadline = clock_type::now() + 240s;
        int in_new_store = 0;
        while (clock_type::now() < deadline) {
            in_new_store = fresh.request(test::load_ids_request()).event_ids_size();
            if (static_cast<std::uint64_t>(in_new_store) >= moved)
                break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(static_cast<std::uint64_t>(in_new_store), moved);

        // Every event read, stored once, in one of the two stores.
        std::map<std::uint64_t, int> stored;
        const std::string new_file = new_store + "/events.db";
        for (const std::string& file : {old_file, new_file}) {
            for (const std::string& row :
                 test::sqlite_rows(file, "SELECT scan_start FROM mail_event;"))
                ++stored[std::stoull(row) - 1700000000];
        }
        ASSERT_EQ(stored.size(), total_);
        for (const auto& [n, times] : stored) {
            ASSERT_LT(n, total_);
            ASSERT_EQ(times, 1) << "event " << n << " stored " << times << " times";
        }

        // Every event of the new store announced: the store says so (at Debug) as it announces
        // it, and only the new store announced anything after the change.
        std::set<std::uint64_t> in_new;
        for (const std::string& row : test::sqlite_rows(new_file, "SELECT event_id FROM event;"))
            in_new.insert(std::stoull(row));
        const std::string log_text = log();
        const std::string inserted = "Mail event was inserted (ID: ";
        std::multiset<std::uint64_t> announced;
        for (auto at = log_text.find(inserted, log_text.find("Debug: Config changed"));
             at != std::string::npos; at = log_text.find(inserted, at + 1))
            announced.insert(std::stoull(log_text.substr(at + inserted.size(), 20)));
        EXPECT_EQ(announced, std::multiset<std::uint64_t>(in_new.begin(), in_new.end()));
        // A client that subscribed after the change and reloaded misses none of them.
        std::set<std::uint64_t> seen(reloaded.event_ids().begin(), reloaded.event_ids().end());
        for (const auto& [id, event] : fresh.added())
            seen.insert(id);
        EXPECT_EQ(seen, in_new);
    }

    // A client of the old store, subscribed before the burst.
    void subscribe() {
        subscriber_ = std::make_unique<test::client_peer_t>(layout_.client_socket);
        subscriber_->subscribe();
    }

    std::uint64_t total_ = 0;
    std::vector<std::unique_ptr<test::postd_writer_t>> writers_;
    std::unique_ptr<test::client_peer_t> subscriber_;
    // Outlives the daemon, which the fixture stops.
    test::memory_dir_t memory_;
};

// On an ordinary disk: the old store's file is held locked while PostD sends, so that thousands
// of events queue whatever the disk's speed, and let go just before the change. The new store is
// on the same disk: the events moved there take as long as they would have in the old one.
TEST_F(fault_store_change_test, a_change_does_not_wait_for_thousands_of_queued_events) {
    launch_configured(test::make_config(layout_));
    subscribe();
    {
        test::file_lock_t lock(layout_.store_dir + "/events.db");
        ASSERT_NO_FATAL_FAILURE(send_burst(250));
    }
    change_store(layout_.root + "/store-2");
}

// On a disk that takes a few dozen inserts a second, as a block-I/O throttle on the daemon makes
// it (root with control groups; skipped otherwise). The new store is in memory, beyond the
// throttle's reach.
TEST_F(fault_store_change_test, a_change_on_a_slow_disk_does_not_wait_for_its_queue) {
    launch_configured(test::make_config(layout_));
    test::io_throttle_t throttle(keeld().process().pid(), layout_.root, 4096);
    if (!throttle.active())
        GTEST_SKIP() << "no block-I/O throttle: " << throttle.error();
    subscribe();
    ASSERT_NO_FATAL_FAILURE(send_burst(200));
    change_store((memory_.path() / "store").string());
}

}  // namespace
