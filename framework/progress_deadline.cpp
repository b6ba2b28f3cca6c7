#include "framework/progress_deadline.h"

#include <algorithm>

void cf_progress_deadline_t::start(clock_type::time_point now, std::uint64_t moved) noexcept {
    if (running_)
        return;
    running_ = true;
    started_ = now;
    deadline_ = now + rule_.grace;
    moved_at_start_ = moved;
    moved_ = moved;
}

void cf_progress_deadline_t::update(clock_type::time_point now, std::uint64_t moved) noexcept {
    if (!running_ || moved <= moved_)
        return;
    const std::uint64_t bytes = moved - moved_;
    moved_ = moved;
    if (rule_.min_rate == 0)
        return;
    // In whole microseconds: a few bytes at a high rate earn nothing, as they should.
    const auto credit = std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
        bytes / rule_.min_rate * 1000000 + bytes % rule_.min_rate * 1000000 / rule_.min_rate,
        std::uint64_t{1} << 50)));
    clock_type::time_point deadline = deadline_ + credit;
    deadline = std::min(deadline, now + rule_.grace);
    if (rule_.limit != clock_type::duration::zero())
        deadline = std::min(deadline, started_ + rule_.limit);
    // Never earlier than it was: a late update is not a penalty.
    deadline_ = std::max(deadline_, deadline);
}

std::string cf_progress_deadline_t::progress(clock_type::time_point now) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
    return std::to_string(moved_since_start()) + " bytes in " + std::to_string(seconds) + " s";
}
