#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "daemon/descriptor_reserve.h"

namespace ty {

// Which connections one listening socket takes. It accepts while more than its reserve of
// descriptors is free, and holds at most `cap` connections however many descriptors the process
// may open, so that idle connections cost a bounded amount of memory. The last `root_room`
// places below the cap are root's: connections of other users stop there, so that root always
// finds room that no other user can take. And no peer user other than root may hold more than
// half of what the other users leave of the socket's room for such users (the descriptors its
// connections hold and those free beyond the reserve, but no more than the cap less root's
// room): a user never takes a place that would leave fewer free than it holds. One local user
// alone thus takes half, and however many users crowd in, places stay free for one more: the
// users that hold the most are the ones refused, never a newcomer. Connections over the cap or
// a share are accepted and closed at once.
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

    // Why a connection is not taken.
    enum class refusal_t { none, user_share, cap };

    // `root_room` is at most `cap`.
    socket_admission_t(descriptor_reserve_t& descriptors, std::uint64_t reserve, std::uint64_t cap,
                       std::uint64_t root_room)
        : descriptors_(descriptors),
          reserve_(reserve),
          cap_(cap),
          root_room_(std::min(root_room, cap)) {}
    socket_admission_t(const socket_admission_t&) = delete;
    socket_admission_t& operator=(const socket_admission_t&) = delete;

    // Whether a connection may be accepted now; it waits in the backlog otherwise.
    bool room_for_connection() { return descriptors_.room_for_connection(reserve_); }

    // A ticket for an accepted connection whose peer is `uid`; nothing when refusal(uid) says
    // why not.
    std::optional<ticket_t> admit(uid_t uid);
    // Why a connection of `uid` is not taken now, if it is not; a user that holds connections
    // and is at its share is refused for that, whatever the socket holds.
    refusal_t refusal(uid_t uid) const;

    // The most connections `uid`, a user other than root, may hold now.
    std::uint64_t user_share(uid_t uid) const;
    // Connections of `uid` are taken while the socket holds fewer than this.
    std::uint64_t cap_for(uid_t uid) const { return uid == 0 ? cap_ : cap_ - root_room_; }

    std::uint64_t reserve() const { return reserve_; }
    std::uint64_t connections() const { return connections_; }
    std::uint64_t connections_of(uid_t uid) const;

private:
    void release(uid_t uid) noexcept;

    descriptor_reserve_t& descriptors_;
    const std::uint64_t reserve_;
    const std::uint64_t cap_;
    const std::uint64_t root_room_;
    std::uint64_t connections_ = 0;
    std::unordered_map<uid_t, std::uint64_t> by_user_;
};

}  // namespace ty
