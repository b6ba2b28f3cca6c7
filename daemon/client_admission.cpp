#include "daemon/client_admission.h"

#include <utility>

namespace ty {

client_admission_t::client_admission_t(slots_t slots, open_t open)
    : slots_(std::move(slots)), open_(std::move(open)) {}

bool client_admission_t::has_room() const {
    return in_store_ < slots_() && open_();
}

bool client_admission_t::enter(waiter_t& waiter) {
    if (waiter.queued_)
        return false;
    if (queue_.empty() && has_room()) {
        ++in_store_;
        return true;
    }
    waiter.position_ = queue_.insert(queue_.end(), &waiter);
    waiter.queued_ = true;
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
    queue_.erase(waiter.position_);
    waiter.queued_ = false;
}

void client_admission_t::admit() {
    // A waiter let in may give its place back at once; the loop below takes care of the next.
    if (admitting_)
        return;
    admitting_ = true;
    while (!queue_.empty() && has_room()) {
        waiter_t* const next = queue_.front();
        queue_.pop_front();
        next->queued_ = false;
        ++in_store_;
        next->admitted();
    }
    admitting_ = false;
}

}  // namespace ty
