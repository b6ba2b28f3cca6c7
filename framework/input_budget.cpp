/*
 * Keeps byte counts per member, per group and overall, and evicts members while the overall sum
 * exceeds the limit. set_held and take_out change all three together, so total_ equals the sum
 * over held_ and over groups_.
 */
#include "framework/input_budget.h"

void cf_input_budget_t::set_held(member_t& member, std::uint64_t bytes, group_t group) {
    // Members holding nothing have no entry, so a later call may count them in another group.
    if (bytes == 0) {
        remove(member);
        return;
    }
    auto it = held_.find(&member);
    if (it == held_.end()) {
        // Entered with 0 bytes, so the update below treats new and known members alike.
        it = held_.emplace(&member, held_t{group, 0}).first;
        ++groups_[group].members;
    }
    group_total_t& of_group = groups_[it->second.group];
    of_group.bytes = of_group.bytes - it->second.bytes + bytes;
    total_ = total_ - it->second.bytes + bytes;
    it->second.bytes = bytes;
    // With a limit of 100, members of 40 and 25 in one group and one of 50 in another make 115.
    // The first group leads with 65, so its 40 goes and 75 remain. The entry is removed before the
    // callback, which may therefore call back into this object; it must not be used after this
    // loop starts.
    while (total_ > limit_ && !held_.empty()) {
        member_t* const victim = choose_victim();
        const auto victim_it = held_.find(victim);
        const std::uint64_t victim_bytes = victim_it->second.bytes;
        const std::uint64_t total = total_;
        take_out(victim_it);
        victim->input_budget_exceeded(victim_bytes, total);
    }
}

// Needs at least one entry in held_. On equal amounts the first one met wins.
cf_input_budget_t::member_t* cf_input_budget_t::choose_victim() const {
    // Groups are users: few, and the members of the one found are scanned once more.
    const group_t* largest_group = nullptr;
    std::uint64_t largest_bytes = 0;
    for (const auto& [group, totals] : groups_) {
        if (largest_group == nullptr || totals.bytes > largest_bytes) {
            largest_group = &group;
            largest_bytes = totals.bytes;
        }
    }
    member_t* victim = nullptr;
    std::uint64_t victim_bytes = 0;
    for (const auto& [member, held] : held_) {
        if (held.group == *largest_group && (victim == nullptr || held.bytes > victim_bytes)) {
            victim = member;
            victim_bytes = held.bytes;
        }
    }
    return victim;
}

void cf_input_budget_t::remove(member_t& member) noexcept {
    const auto it = held_.find(&member);
    if (it != held_.end())
        take_out(it);
}

void cf_input_budget_t::take_out(std::unordered_map<member_t*, held_t>::iterator it) noexcept {
    const auto group = groups_.find(it->second.group);
    group->second.bytes -= it->second.bytes;
    // The group goes with its last member, so groups_ holds no empty groups.
    if (--group->second.members == 0)
        groups_.erase(group);
    total_ -= it->second.bytes;
    held_.erase(it);
}

std::uint64_t cf_input_budget_t::total_of(group_t group) const noexcept {
    const auto it = groups_.find(group);
    return it == groups_.end() ? 0 : it->second.bytes;
}

std::uint64_t cf_input_budget_t::members_of(group_t group) const noexcept {
    const auto it = groups_.find(group);
    return it == groups_.end() ? 0 : it->second.members;
}
