#include "framework/progress_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using clock_type = cf_progress_deadline_t::clock_type;

// A peer's bytes, one figure a second: whether the deadline has come at the end, and when.
struct case_t {
    const char* what;
    std::uint64_t bytes_per_second;
    int seconds;
    bool due;
};

TEST(progress_deadline_test, a_trickle_is_due_a_steady_peer_only_at_the_limit) {
    // 10 s to begin with, a second more for each MiB, 20 s at most.
    const cf_progress_deadline_t::rule_t rule{10s, 1 << 20, 20s};
    const case_t cases[] = {
        {"silent", 0, 10, true},
        {"silent, before the grace ends", 0, 9, false},
        {"one byte every second", 1, 11, true},
        {"1 KiB a second", 1024, 11, true},
        {"a quarter of the rate", 256 << 10, 13, false},
        {"a quarter of the rate, later", 256 << 10, 14, true},
        {"the rate", 1 << 20, 19, false},
        {"five times the rate, up to the limit", 5 << 20, 19, false},
        {"five times the rate, at the limit", 5 << 20, 20, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        cf_progress_deadline_t deadline(rule);
        const clock_type::time_point start{};
        deadline.start(start, 1000);
        for (int second = 1; second <= c.seconds; ++second)
            deadline.update(start + std::chrono::seconds(second),
                            1000 + c.bytes_per_second * static_cast<std::uint64_t>(second));
        EXPECT_EQ(deadline.due(start + std::chrono::seconds(c.seconds)), c.due)
            << "deadline at " << std::chrono::duration<double>(deadline.deadline() - start).count()
            << " s";
        EXPECT_EQ(deadline.moved_since_start(), c.bytes_per_second * c.seconds);
    }
}

TEST(progress_deadline_test, credit_is_not_banked_and_a_restart_begins_afresh) {
    cf_progress_deadline_t deadline({5s, 1000});
    const clock_type::time_point start{};
    deadline.start(start, 0);
    // A burst worth an hour buys the grace, not the hour.
    deadline.update(start + 1s, 3600 * 1000);
    EXPECT_EQ(deadline.deadline(), start + 6s);
    EXPECT_FALSE(deadline.due(start + 5s));
    EXPECT_TRUE(deadline.due(start + 6s));
    // Without a limit a steady peer is never due.
    for (int second = 2; second < 100; ++second)
        deadline.update(start + std::chrono::seconds(second), 3600 * 1000 + second * 1000);
    EXPECT_FALSE(deadline.due(start + 99s));

    deadline.start(start + 200s, 0);
    EXPECT_EQ(deadline.started(), start) << "a running watch is not restarted";
    deadline.stop();
    EXPECT_FALSE(deadline.due(start + 1000s)) << "a stopped watch is never due";
    deadline.start(start + 200s, 5);
    EXPECT_EQ(deadline.deadline(), start + 205s);
    EXPECT_EQ(deadline.moved_since_start(), 0u);
}

}  // namespace
