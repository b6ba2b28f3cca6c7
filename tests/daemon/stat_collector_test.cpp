/*
 * Checks that connection signals are turned into periodic statistics messages sent over a KeelD
 * link. The fixture plays KeelD on the other end of the link, and the tests raise the connection
 * signals directly and read what arrives. Time moves only while a test runs `io_`, which waiting
 * for a report does. The signals are shared by the whole process, so a collector must disconnect
 * from them when it goes.
 */
#include "daemon/stat_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "daemon/keeld.h"
#include "support/keeld_peer.h"
#include "support/recording_log.h"

namespace {

using test::keeld_peer_t;
using TallyD2Keeld = ov::TallyD2KeeldMessage;
using namespace std::chrono_literals;

struct counts_t {
    std::uint64_t base, in, out;
    bool operator==(const counts_t& o) const {
        return base == o.base && in == o.in && out == o.out;
    }
};

std::ostream& operator<<(std::ostream& out, const counts_t& c) {
    return out << "{" << c.base << ", " << c.in << ", " << c.out << "}";
}

// A KeelD link over a socketpair and a collector reporting on it.
class stat_collector_test : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = test::recording_log_t::install();
        keeld_ = ty::keeld_t::create(io_, peer_.take_daemon_fd());
        // The link's opening request has to be read off first, or `next_report` would take it for
        // a report.
        ASSERT_EQ(peer_.receive(io_).tag(), TallyD2Keeld::GET_CONFIG_REQUEST);
        collector_.emplace(io_, *keeld_);
    }

    void TearDown() override {
        // The collector refers to `*keeld_`, so it goes first. Closing the socket then cancels
        // pending operations, and `restart` lets `poll` run their handlers even if the context had
        // stopped.
        collector_.reset();
        boost::system::error_code ignored;
        keeld_->socket()->close(ignored);
        io_.restart();
        io_.poll();
    }

    counts_t next_report() {
        const TallyD2Keeld report = peer_.receive(io_, 10s);
        EXPECT_EQ(report.tag(), TallyD2Keeld::MY_STAT_NOTIFICATION);
        const auto& c = report.stat().connections();
        return {c.base(), c.in(), c.out()};
    }

    boost::asio::io_context io_;
    keeld_peer_t peer_;
    std::shared_ptr<test::recording_log_t> log_;
    std::shared_ptr<ty::keeld_t> keeld_;
    std::optional<ty::stat_collector_t> collector_;
};

TEST_F(stat_collector_test,
       reports_open_connections_and_those_opened_and_closed_since_the_last_report) {
    // Three PostD connections and one client stay; one client comes and goes.
    for (int i = 0; i < 3; ++i)
        ty::postd_connections_signal(+1);
    ty::client_connections_signal(+1);
    ty::client_connections_signal(+1);
    ty::client_connections_signal(-1);
    // Open is 3 + 2 - 1 = 4, opened 3 + 2 = 5, closed 1.
    EXPECT_EQ(next_report(), (counts_t{4, 5, 1}));

    // Nothing happened: the open ones remain, opened and closed start again.
    EXPECT_EQ(next_report(), (counts_t{4, 0, 0}));

    ty::client_connections_signal(+1);
    ty::client_connections_signal(-1);
    ty::postd_connections_signal(-1);
    // From the 4 still open: 4 + 1 - 2 = 3.
    EXPECT_EQ(next_report(), (counts_t{3, 1, 2}));
}

TEST_F(stat_collector_test, counts_a_forwarded_termination_as_one_opened_and_one_closed) {
    ov::Keeld2TallyDMessage message;
    message.set_tag(ov::Keeld2TallyDMessage::UNEXPECTED_APP_TERMINATION);
    message.mutable_unexpected_app_termination()->set_app(ov::APP_POSTD);
    peer_.send(message);
    ty::client_connections_signal(+1);

    // The termination adds one to both opened and closed and leaves the open count alone; the
    // client adds one opened and one open.
    EXPECT_EQ(next_report(), (counts_t{1, 2, 1}));
    EXPECT_EQ(next_report(), (counts_t{1, 0, 0}));
    ty::client_connections_signal(-1);
}

TEST_F(stat_collector_test, reports_about_once_a_second_and_not_before) {
    // The timer already started in `SetUp`, so the first wait can measure slightly under a second.
    const auto start = std::chrono::steady_clock::now();
    next_report();
    const auto first = std::chrono::steady_clock::now();
    next_report();
    next_report();
    const auto third = std::chrono::steady_clock::now();

    // Lower bounds hold on any machine; the upper bounds only catch a timer
    // that is not re-armed or runs with a wrong unit.
    EXPECT_GE(first - start, 900ms);
    EXPECT_LT(first - start, 8s);
    EXPECT_GE(third - first, 1800ms);
    EXPECT_LT(third - first, 16s);
}

// The wait of 1500ms outlasts one reporting period, so a timer still running would show up as a
// readable peer.
TEST_F(stat_collector_test, destroyed_collector_stops_reporting_and_counting_quietly) {
    ty::client_connections_signal(+1);
    collector_.reset();
    EXPECT_TRUE(ty::client_connections_signal.empty());
    EXPECT_TRUE(ty::postd_connections_signal.empty());
    ty::client_connections_signal(-1);

    // The cancelled wait completes without a report and without an exception.
    EXPECT_FALSE(keeld_peer_t::run_until(
        io_, [&] { return peer_.readable(); }, 1500ms));
}

}  // namespace
