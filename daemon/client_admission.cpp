#include "daemon/client_admission.h"

#include <utility>

namespace ty {

client_admission_t::client_admission_t(slots_t slots, open_t open)
    : slots_(std::move(slots)), open_(std::move(open)) {}

bool client_admission_t::has_room() const {
    return in_store_ < slots_();
}

client_admission_t::turns_t::iterator client_admission_t::next_open_turn() {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        if (open_(turn->user))
            return turn;
    }
    return turns_.end();
}

bool client_admission_t::enter(waiter_t& waiter) {
    if (waiter.queued_)
        return false;
    if (has_room() && open_(waiter.user_) && next_open_turn() == turns_.end()) {
        ++in_store_;
        return true;
    }
    // Every node is made before anything changes; splicing moves them without a copy or a throw.
    std::list<waiter_t*> entry{&waiter};
    auto found = turn_of_.find(waiter.user_);
    if (found == turn_of_.end()) {
        // A user who begins waiting has its turn after those who wait already.
        turns_t fresh;
        fresh.push_back(turn_t{waiter.user_, {}});
        found = turn_of_.emplace(waiter.user_, fresh.begin()).first;
        turns_.splice(turns_.end(), fresh);
    }
    waiter.turn_ = found->second;
    waiter.position_ = entry.begin();
    waiter.turn_->waiters.splice(waiter.turn_->waiters.end(), entry);
    waiter.queued_ = true;
    ++waiting_;
    return false;
}

void client_admission_t::leave() {
    if (in_store_ != 0)
        --in_store_;
    admit();
}

void client_admission_t::withdraw(waiter_t& waiter) noexcept {
    if (!waiter.queued_)
        return;
    waiter.turn_->waiters.erase(waiter.position_);
    waiter.queued_ = false;
    --waiting_;
    if (waiter.turn_->waiters.empty())
        end_turns(waiter.turn_);
}

void client_admission_t::end_turns(turns_t::iterator turn) noexcept {
    turn_of_.erase(turn->user);
    turns_.erase(turn);
}

client_admission_t::waiter_t& client_admission_t::take_next(turns_t::iterator turn) {
    waiter_t& next = *turn->waiters.front();
    turn->waiters.pop_front();
    next.queued_ = false;
    --waiting_;
    if (turn->waiters.empty())
        end_turns(turn);
    else
        turns_.splice(turns_.end(), turns_, turn);
    return next;
}

void client_admission_t::admit() {
    // A waiter let in may give its place back at once; the loop below takes care of the next.
    if (admitting_)
        return;
    admitting_ = true;
    while (waiting_ != 0 && has_room()) {
        const turns_t::iterator turn = next_open_turn();
        if (turn == turns_.end())
            break;
        waiter_t& next = take_next(turn);
        ++in_store_;
        next.admitted();
    }
    admitting_ = false;
}

}  // namespace ty
