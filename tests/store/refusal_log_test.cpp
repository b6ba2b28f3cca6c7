#include "store/refusal_log.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/event_store_support.h"
#include "support/recording_log.h"

namespace {

using ::testing::ElementsAre;
using ty::store::refusal_log_t;

const char disk_full[] = "Event was not stored: disk full";

class refusal_log_test : public ::testing::Test {
protected:
    void SetUp() override { log_ = test::recording_log_t::install(); }

    std::vector<std::string> warnings() const { return log_->texts(cf_log_warning); }

    // Runs the io_context for a while, so that intervals can end.
    void run_for(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        test::run_until(io_, [until] { return std::chrono::steady_clock::now() >= until; });
    }

    boost::asio::io_context io_;
    std::shared_ptr<test::recording_log_t> log_;
};

// Repeats come out as counts at the end of their interval, and a refusal after a quiet interval
// is written in full again.
TEST_F(refusal_log_test, repeats_are_counted_until_an_interval_passes_without_them) {
    refusal_log_t refusals(io_, std::chrono::milliseconds(200));
    for (int i = 0; i < 5; ++i) {
        refusals.refused(disk_full, "disk full");
    }
    EXPECT_THAT(warnings(), ElementsAre("Incident store: Event was not stored: disk full"));
    ASSERT_TRUE(test::run_until(io_, [this] { return warnings().size() == 2; }));
    EXPECT_EQ(warnings()[1], "Incident store: 4 more events were not stored: disk full");

    // A whole interval without a repeat ends the counting.
    run_for(std::chrono::milliseconds(600));
    EXPECT_EQ(warnings().size(), 2u);
    refusals.refused(disk_full, "disk full");
    EXPECT_EQ(warnings().back(), "Incident store: Event was not stored: disk full");
}

// However the refusals spread over the intervals, there is one line per interval at most, and
// the counts add up to every repeat.
TEST_F(refusal_log_test, a_steady_flood_writes_a_line_per_interval) {
    const auto interval = std::chrono::milliseconds(100);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t repeats = 0;
    {
        refusal_log_t refusals(io_, interval);
        refusals.refused(disk_full, "disk full");
        const auto until = started + std::chrono::milliseconds(550);
        while (std::chrono::steady_clock::now() < until) {
            refusals.refused(disk_full, "disk full");
            ++repeats;
            io_.restart();
            io_.run_for(std::chrono::milliseconds(1));
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::vector<std::string> lines = warnings();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(elapsed / interval));
    EXPECT_EQ(lines[0], "Incident store: Event was not stored: disk full");
    std::uint64_t counted = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string suffix = " more events were not stored: disk full";
        ASSERT_EQ(lines[i].rfind("Incident store: ", 0), 0u) << lines[i];
        ASSERT_EQ(lines[i].substr(lines[i].size() - suffix.size()), suffix) << lines[i];
        counted += std::stoull(lines[i].substr(16));
    }
    EXPECT_EQ(counted, repeats);
}

// Another refusal writes the count of the one before it first; going away writes what is left.
TEST_F(refusal_log_test, another_refusal_or_the_end_writes_the_count_first) {
    {
        refusal_log_t refusals(io_, std::chrono::hours(1));
        refusals.refused(disk_full, "disk full");
        refusals.refused(disk_full, "disk full");
        refusals.refused("No database is open, event was not stored", "No database is open");
        refusals.refused(disk_full, "disk full");
        refusals.refused(disk_full, "disk full");
        refusals.refused(disk_full, "disk full");
    }
    EXPECT_THAT(warnings(),
                ElementsAre("Incident store: Event was not stored: disk full",
                            "Incident store: 1 more events were not stored: disk full",
                            "Incident store: No database is open, event was not stored",
                            "Incident store: Event was not stored: disk full",
                            "Incident store: 2 more events were not stored: disk full"));
    // The timer's end after its owner has gone reaches nothing.
    test::run_ready(io_);
}

}  // namespace
