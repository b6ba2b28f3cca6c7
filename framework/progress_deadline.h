#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Whether a peer that others wait on keeps moving bytes: stuck is a rate, not silence. A peer
// that sends or takes one byte now and then would pass any "no bytes for N seconds" test, so the
// watch starts a deadline of `grace` and lets each byte the peer moves put it off by 1 /
// `min_rate` seconds, never more than `grace` ahead of now (credit is not banked) and, with a
// `limit`, never further than that from the start (however fast it goes, the others' wait has
// an end). A peer that keeps `min_rate` is never due before the limit.
//
// A plain value: the owner moves the bytes, reads the clock and arms its own timer.
class cf_progress_deadline_t {
public:
    using clock_type = std::chrono::steady_clock;

    struct rule_t {
        clock_type::duration grace;
        std::uint64_t min_rate;  // bytes per second
        // Zero: no limit.
        clock_type::duration limit = clock_type::duration::zero();
    };

    explicit cf_progress_deadline_t(const rule_t& rule) noexcept : rule_(rule) {}

    // Starts watching, with `moved` the peer's byte count so far; does nothing while watching.
    void start(clock_type::time_point now, std::uint64_t moved) noexcept;
    void stop() noexcept { running_ = false; }
    bool running() const noexcept { return running_; }

    // Credits the bytes moved since the last call (`moved` is a running count).
    void update(clock_type::time_point now, std::uint64_t moved) noexcept;

    clock_type::time_point deadline() const noexcept { return deadline_; }
    clock_type::time_point started() const noexcept { return started_; }
    // Bytes moved since the watch started.
    std::uint64_t moved_since_start() const noexcept { return moved_ - moved_at_start_; }
    bool due(clock_type::time_point now) const noexcept { return running_ && now >= deadline_; }
    // Starts the watch unless it runs, credits the bytes moved so far and tells whether the
    // deadline has come.
    bool judge(clock_type::time_point now, std::uint64_t moved) noexcept {
        start(now, moved);
        update(now, moved);
        return due(now);
    }
    // What the peer did since the watch started, for a log line: "<bytes> bytes in <s> s".
    std::string progress(clock_type::time_point now) const;

    const rule_t& rule() const noexcept { return rule_; }

private:
    rule_t rule_;
    bool running_ = false;
    clock_type::time_point started_{};
    clock_type::time_point deadline_{};
    std::uint64_t moved_at_start_ = 0;
    std::uint64_t moved_ = 0;
};
