/*
 * Admission is a check followed by bookkeeping: admit() asks refusal(), counts the connection for
 * its user and in the total, informs the descriptor reserve and returns a ticket. Destroying or
 * overwriting that ticket undoes all three through release(). Shares are computed afresh from the
 * current counts and free descriptors, so a user's limit moves as others come and go.
 */
#include "daemon/socket_admission.h"

#include <algorithm>

namespace ty {

socket_admission_t::ticket_t& socket_admission_t::ticket_t::operator=(ticket_t&& other) noexcept {
    if (this != &other) {
        if (admission_)
            admission_->release(uid_);
        // The place held until now was given back above; clearing the source below keeps the new
        // one from being released twice.
        admission_ = other.admission_;
        uid_ = other.uid_;
        other.admission_ = nullptr;
    }
    return *this;
}

socket_admission_t::ticket_t::~ticket_t() {
    if (admission_)
        admission_->release(uid_);
}

std::optional<socket_admission_t::ticket_t> socket_admission_t::admit(uid_t uid) {
    if (refusal(uid) != refusal_t::none)
        return std::nullopt;
    ++by_user_[uid];
    ++connections_;
    descriptors_.connection_opened();
    return ticket_t(this, uid);
}

socket_admission_t::refusal_t socket_admission_t::refusal(uid_t uid) const {
    const std::uint64_t held = connections_of(uid);
    const bool at_share = uid != 0 && held >= user_share(uid);
    // A user that holds nothing is refused for want of room, not for what it holds.
    if (at_share && held != 0)
        return refusal_t::user_share;
    if (connections_ >= cap_for(uid))
        return refusal_t::cap;
    // At the share here means holding nothing with a share of 0, as when one place is left and
    // halving rounds it down.
    return at_share ? refusal_t::user_share : refusal_t::none;
}

std::uint64_t socket_admission_t::user_share(uid_t uid) const {
    const std::uint64_t free = descriptors_.free_descriptors();
    const std::uint64_t by_descriptors = connections_ + (free > reserve_ ? free - reserve_ : 0);
    const std::uint64_t room = std::min(by_descriptors, cap_ - root_room_);
    // Root's connections count among the others: they take places all the same.
    const std::uint64_t others = connections_ - connections_of(uid);
    // With 20 connections, 5 of them this user's, 50 descriptors free, a reserve of 10 and a cap
    // less root's room of 90: room is 60, others 15, the share 22.
    return room > others ? (room - others) / 2 : 0;
}

std::uint64_t socket_admission_t::connections_of(uid_t uid) const {
    const auto it = by_user_.find(uid);
    return it == by_user_.end() ? 0 : it->second;
}

void socket_admission_t::release(uid_t uid) noexcept {
    const auto it = by_user_.find(uid);
    if (it != by_user_.end() && --it->second == 0)
        by_user_.erase(it);
    --connections_;
    descriptors_.connection_closed();
}

}  // namespace ty
