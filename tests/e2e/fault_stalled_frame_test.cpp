// PostD connections that stop in the middle of a large frame, or go on with it a byte now and
// then, on a socket every local user may open: the daemon must not let them halt the intake of
// the real PostD, whether they stay open or go away, and must not take an honest slow frame for
// one of them.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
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
#include "support/trickled_frame.h"
#include "support/user_process.h"
#include "support/watched_daemon.h"

namespace {

using namespace std::chrono_literals;

const std::string stall_warning = "Closed: its unfinished frame took 0 bytes";
const std::string frame_warning = "Closed: its unfinished frame took";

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

std::size_t count_of_frame_warnings(test::watched_daemon_t& watched) {
    return test::count_of(watched.keeld.process().log(), frame_warning);
}

// A frame that goes on a byte now and then is as stuck as one that stops: the real PostD's
// burst, held for memory that the frame holds, waits for it a bounded time only. Before, it
// waited for good while the frame kept trickling.
TEST(fault_trickled_frame_test, a_trickling_frame_holds_up_the_intake_for_a_bounded_time) {
    struct case_t {
        const char* what;
        std::size_t piece;
        std::chrono::milliseconds pause;
    };
    const case_t cases[] = {{"a byte every 2 s", 1, 2000ms}, {"1 KiB every second", 1024, 1000ms}};
    const std::uint64_t events = 2000;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        test::watched_daemon_t watched;
        test::trickler_t trickler(watched.layout.postd_socket, c.piece, c.pause);
        // The frame's 33 MiB are in before the burst starts.
        ASSERT_TRUE(trickler.wait_started(30s));
        std::this_thread::sleep_for(1s);
        const auto start = std::chrono::steady_clock::now();
        test::postd_writer_t writer(watched.layout.postd_socket, 0, events);
        EXPECT_TRUE(
            watched.client.read_until([&] { return watched.client.added().size() == events; }, 90s))
            << watched.client.added().size() << " of " << events << " announced";
        const double took = test::seconds_since(start);
        std::cout << c.what << ": " << watched.client.added().size() << " of " << events
                  << " announced after " << took << " s\n";
        // The frame's grace of 10 s, or 20 s at most for one that keeps a good pace; then the
        // burst.
        EXPECT_LT(took, 30.0);
        EXPECT_EQ(count_of_frame_warnings(watched), 1u) << watched.keeld.process().log();
        EXPECT_TRUE(test::wait_closed(trickler.fd(), 5s)) << "closed by the daemon";
        EXPECT_TRUE(watched.keeld.process().running());
    }
}

// The frame rule judges progress: a large frame written at an ordinary pace, with a burst held
// behind it for memory, is received whole and stored.
TEST(fault_trickled_frame_test, a_slow_honest_frame_beside_a_held_burst_is_not_closed) {
    // Room in the store for an event of 60 MiB.
    test::watched_daemon_t watched(std::uint64_t{1} << 30);
    ty::MailEvent large = test::numbered_mail_event(100000);
    large.set_incident_text(std::string(60u << 20, 'h'));
    const std::string frame = test::postd_frame(large);
    test::unix_client_t honest(watched.layout.postd_socket);
    std::atomic<bool> written{false};
    std::thread sender([&] {
        // About 5 MB a second.
        const std::size_t piece = 256u << 10;
        for (std::size_t sent = 0; sent < frame.size(); sent += piece) {
            test::write_all(honest.fd(), frame.data() + sent, std::min(piece, frame.size() - sent));
            std::this_thread::sleep_for(50ms);
        }
        written = true;
    });
    std::this_thread::sleep_for(1s);
    const std::uint64_t events = 2000;
    test::postd_writer_t writer(watched.layout.postd_socket, 0, events);
    const bool all = watched.client.read_until(
        [&] { return watched.client.added().size() == events + 1; }, 120s);
    if (!all)
        ::shutdown(honest.fd(), SHUT_RDWR);  // ends a write the daemon no longer takes
    sender.join();
    EXPECT_TRUE(all) << watched.client.added().size() << " of " << events + 1 << " announced";
    EXPECT_TRUE(written);
    EXPECT_EQ(watched.client.added().count(0), 0u) << "ids start at 1";
    EXPECT_EQ(count_of_frame_warnings(watched), 0u) << watched.keeld.process().log();
}

// Memory held by one local user's frame holds back that user's connections only: the real
// PostD, another user, is never held for it, and the trickling frame is left alone.
TEST(fault_trickled_frame_test, another_users_trickling_frame_holds_up_nothing) {
    if (::getuid() != 0)
        GTEST_SKIP() << "making a connection as another local user takes root";
    test::watched_daemon_t watched;
    // The other user reaches the socket.
    ASSERT_EQ(::chmod(watched.root.path().c_str(), 0711), 0);
    std::atomic<bool> stop{false};
    test::user_process_t other(65534, [&](test::user_process_t::connections_t& connections) {
        connections.push_back(std::make_unique<test::unix_client_t>(watched.layout.postd_socket));
        const int fd = connections.back()->fd();
        const std::string start = test::trickled_frame_start();
        test::write_all(fd, start.data(), start.size());
        // Goes on until the process is released.
        std::thread([fd, &stop] { test::trickle_after_start(fd, 1, 2000ms, stop); }).detach();
        return 1;
    });
    ASSERT_EQ(other.report(), 1);
    const std::uint64_t events = 2000;
    test::postd_writer_t writer(watched.layout.postd_socket, 0, events);
    EXPECT_TRUE(
        watched.client.read_until([&] { return watched.client.added().size() == events; }, 60s))
        << watched.client.added().size() << " of " << events << " announced";
    EXPECT_EQ(count_of_frame_warnings(watched), 0u) << watched.keeld.process().log();
}

}  // namespace
