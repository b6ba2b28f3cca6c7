#pragma once

#include <cstdint>
#include <unordered_map>

// A cap on the memory that a set of links holds in their read buffers: frames still arriving
// and frames received while a link holds back its reading. Each link announces what it holds,
// and the group it belongs to (the local user at its other end); while the sum is over the cap,
// a member of the group holding the most is told to give up its input (it closes): the one of
// that group holding the most. One member can thus hold a frame of the largest size, many
// members cannot together hold many of them, and one group's excess never costs another group
// its input. The sum stays within the cap whatever the number of groups.
//
// Event-loop thread only. Members remove themselves before they go.
class cf_input_budget_t {
public:
    using group_t = std::uint64_t;

    class member_t {
    public:
        // This member held the most of the group holding the most while the sum passed the cap:
        // `held` of `total` bytes. It is no longer counted and must let its input go.
        virtual void input_budget_exceeded(std::uint64_t held, std::uint64_t total) = 0;

    protected:
        ~member_t() = default;
    };

    explicit cf_input_budget_t(std::uint64_t limit) : limit_(limit) {}
    cf_input_budget_t(const cf_input_budget_t&) = delete;
    cf_input_budget_t& operator=(const cf_input_budget_t&) = delete;

    // Sets what `member` of `group` holds; then, while the sum is over the cap, takes members
    // out as above and tells them (which may be `member` itself). A member stays in the group it
    // was first counted in until it holds nothing.
    void set_held(member_t& member, std::uint64_t bytes, group_t group = 0);
    void remove(member_t& member) noexcept;

    std::uint64_t total() const noexcept { return total_; }
    // Members holding anything.
    std::uint64_t members() const noexcept { return held_.size(); }
    std::uint64_t limit() const noexcept { return limit_; }
    // The same for one group.
    std::uint64_t total_of(group_t group) const noexcept;
    std::uint64_t members_of(group_t group) const noexcept;

private:
    struct held_t {
        group_t group;
        std::uint64_t bytes;
    };
    struct group_total_t {
        std::uint64_t bytes = 0;
        std::uint64_t members = 0;
    };

    void take_out(std::unordered_map<member_t*, held_t>::iterator it) noexcept;
    member_t* choose_victim() const;

    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::unordered_map<member_t*, held_t> held_;
    std::unordered_map<group_t, group_total_t> groups_;
};
