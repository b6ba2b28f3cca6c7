#include "daemon/socket_admission.h"

namespace ty {

socket_admission_t::ticket_t& socket_admission_t::ticket_t::operator=(ticket_t&& other) noexcept {
    if (this != &other) {
        if (admission_)
            admission_->release(uid_);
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
    if (uid != 0 && connections_of(uid) >= user_share())
        return std::nullopt;
    ++by_user_[uid];
    ++connections_;
    descriptors_.connection_opened();
    return ticket_t(this, uid);
}

std::uint64_t socket_admission_t::user_share() const {
    const std::uint64_t free = descriptors_.free_descriptors();
    return (connections_ + (free > reserve_ ? free - reserve_ : 0)) / 2;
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
