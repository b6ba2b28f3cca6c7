// PostD connections that stop in the middle of a large frame, on a socket every local user may
// open: the daemon must not let them halt the intake of the real PostD, whether they stay open
// or go away.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_probes.h"
#include "support/hostile_peers.h"
#include "support/mail_events.h"
#include "support/postd_peer.h"
#include "support/postd_writer.h"
#include "support/sqlite_probe.h"
#include "support/watched_daemon.h"

namespace {

using namespace std::chrono_literals;

const std::string stall_warning = "Closed: its unfinished frame took 0 bytes";

class fault_stalled_frame_test : public ::testing::Test {
protected:
    // Two connections each announce a 20 MiB frame and send all of it but the last byte. Then
    // the real PostD writes a burst while the store is held, so that its connection stops
    // reading at its bound before any insert completes.
    void stall_and_burst() {
        ty::MailEvent large = test::numbered_mail_event(100000);
        large.set_incident_text(std::string(20 << 20, 'h'));
        const std::string frame = test::postd_frame(large);
        for (int i = 0; i < 2; ++i) {
            hostile_.push_back(std::make_unique<test::unix_client_t>(watched_.layout.postd_socket));
            test::write_all(hostile_.back()->fd(), frame.data(), frame.size() - 1);
        }
        test::file_lock_t lock(watched_.layout.store_dir + "/events.db");
        writer_ = std::make_unique<test::postd_writer_t>(watched_.layout.postd_socket, 0, events_);
        ASSERT_TRUE(lock.wait_for_writer());
        std::this_thread::sleep_for(500ms);
        lock.release();
        // The inserts handed over before the hold; then the connection waits for memory.
        ASSERT_TRUE(
            watched_.client.read_until([&] { return watched_.client.added().size() >= 256; }, 60s));
        std::this_thread::sleep_for(1s);
    }

    bool all_announced(std::chrono::seconds timeout) {
        return watched_.client.read_until([&] { return watched_.client.added().size() == events_; },
                                          timeout);
    }

    std::string log() { return watched_.keeld.process().log(); }

    const std::uint64_t events_ = 2000;
    test::watched_daemon_t watched_;
    std::vector<std::unique_ptr<test::unix_client_t>> hostile_;
    std::unique_ptr<test::postd_writer_t> writer_;
};

TEST_F(fault_stalled_frame_test, stalled_frames_are_closed_and_the_intake_goes_on) {
    stall_and_burst();
    const auto waiting = std::chrono::steady_clock::now();
    EXPECT_TRUE(all_announced(60s))
        << watched_.client.added().size() << " of " << events_ << " announced";
    const double took = test::seconds_since(waiting);
    // The stall watch, then the rest of the burst.
    EXPECT_LT(took, 40.0);
    EXPECT_TRUE(writer_->wait_finished(10s));
    EXPECT_EQ(test::count_of(log(), stall_warning), 2u) << log();
    for (const auto& connection : hostile_)
        EXPECT_TRUE(test::wait_closed(connection->fd(), 5s)) << "closed by the daemon";
    EXPECT_TRUE(watched_.keeld.process().running());
}

TEST_F(fault_stalled_frame_test, stalled_frames_that_go_away_let_the_intake_go_on_at_once) {
    stall_and_burst();
    hostile_.clear();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(all_announced(60s))
        << watched_.client.added().size() << " of " << events_ << " announced";
    const double took = test::seconds_since(closed);
    // Resumed by their end, not by the stall watch, which never fired.
    EXPECT_EQ(test::count_of(log(), stall_warning), 0u) << log();
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(watched_.keeld.process().running());
}

}  // namespace
