#include "framework/input_budget.h"

#include <iterator>

void cf_input_budget_t::set_held(member_t& member, std::uint64_t bytes) {
    if (bytes == 0) {
        remove(member);
        return;
    }
    std::uint64_t& held = held_[&member];
    total_ = total_ - held + bytes;
    held = bytes;
    while (total_ > limit_ && !held_.empty()) {
        auto largest = held_.begin();
        for (auto it = std::next(held_.begin()); it != held_.end(); ++it) {
            if (it->second > largest->second)
                largest = it;
        }
        member_t* const victim = largest->first;
        const std::uint64_t victim_bytes = largest->second;
        const std::uint64_t total = total_;
        total_ -= victim_bytes;
        held_.erase(largest);
        victim->input_budget_exceeded(victim_bytes, total);
    }
}

void cf_input_budget_t::remove(member_t& member) noexcept {
    const auto it = held_.find(&member);
    if (it == held_.end())
        return;
    total_ -= it->second;
    held_.erase(it);
}
