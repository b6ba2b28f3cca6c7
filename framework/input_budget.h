#pragma once

#include <cstdint>
#include <unordered_map>

// A cap on the memory that a set of links holds in their read buffers: frames still arriving
// and frames received while a link holds back its reading. Each link announces what it holds;
// while the sum is over the cap, the member holding the most is told to give up its input (it
// closes). One member can thus hold a frame of the largest size, but many members cannot
// together hold many of them.
//
// Event-loop thread only. Members remove themselves before they go.
class cf_input_budget_t {
public:
    class member_t {
    public:
        // This member held the most while the sum passed the cap: `held` of `total` bytes. It is
        // no longer counted and must let its input go.
        virtual void input_budget_exceeded(std::uint64_t held, std::uint64_t total) = 0;

    protected:
        ~member_t() = default;
    };

    explicit cf_input_budget_t(std::uint64_t limit) : limit_(limit) {}
    cf_input_budget_t(const cf_input_budget_t&) = delete;
    cf_input_budget_t& operator=(const cf_input_budget_t&) = delete;

    // Sets what `member` holds; then, while the sum is over the cap, takes the largest member
    // out and tells it (which may be `member` itself).
    void set_held(member_t& member, std::uint64_t bytes);
    void remove(member_t& member) noexcept;

    std::uint64_t total() const noexcept { return total_; }
    // Members holding anything.
    std::uint64_t members() const noexcept { return held_.size(); }
    std::uint64_t limit() const noexcept { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::unordered_map<member_t*, std::uint64_t> held_;
};
