#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "daemon/descriptor_reserve.h"

namespace ty {

// Which connections one listening socket takes. It accepts while more than its reserve of
// descriptors is free; and no peer user other than root may hold more than half of the
// descriptors that connections of the socket may take (those they hold and those free beyond
// the reserve), so that one local user cannot take them all.
//
// Event-loop thread only. Tickets refer to it: it must outlive them.
class socket_admission_t {
public:
    // Held by an admitted connection for as long as it exists.
    class ticket_t {
    public:
        ticket_t(ticket_t&& other) noexcept : admission_(other.admission_), uid_(other.uid_) {
            other.admission_ = nullptr;
        }
        ticket_t& operator=(ticket_t&& other) noexcept;
        ticket_t(const ticket_t&) = delete;
        ticket_t& operator=(const ticket_t&) = delete;
        ~ticket_t();

    private:
        friend class socket_admission_t;
        ticket_t(socket_admission_t* admission, uid_t uid) : admission_(admission), uid_(uid) {}

        socket_admission_t* admission_;
        uid_t uid_;
    };

    socket_admission_t(descriptor_reserve_t& descriptors, std::uint64_t reserve)
        : descriptors_(descriptors), reserve_(reserve) {}
    socket_admission_t(const socket_admission_t&) = delete;
    socket_admission_t& operator=(const socket_admission_t&) = delete;

    // Whether a connection may be accepted now; it waits in the backlog otherwise.
    bool room_for_connection() { return descriptors_.room_for_connection(reserve_); }

    // A ticket for an accepted connection whose peer is `uid`; nothing when that user holds its
    // share already.
    std::optional<ticket_t> admit(uid_t uid);

    // The most connections one user other than root may hold now.
    std::uint64_t user_share() const;

    std::uint64_t reserve() const { return reserve_; }
    std::uint64_t connections_of(uid_t uid) const;

private:
    void release(uid_t uid) noexcept;

    descriptor_reserve_t& descriptors_;
    const std::uint64_t reserve_;
    std::uint64_t connections_ = 0;
    std::unordered_map<uid_t, std::uint64_t> by_user_;
};

}  // namespace ty
