#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>

namespace ty {

// The client requests in the store's queue, all connections together. The store runs its queue
// in order, so every request let in delays whatever is queued after it, PostD's inserts
// included: only a few are in at a time. The connections that want to put one in take turns by
// the local user at their other end: one waiting connection of each such user goes in before a
// user's next, and a user's connections go in the order they began waiting. So one user's many
// connections hold up another user's request by at most one of theirs per place. A connection
// that waits reads nothing more; its requests stay in its socket. A user may also be kept out for
// the time being (its clients hold more than their share of the output): its connections keep
// their places, and the users after it go in meanwhile.
//
// Event-loop thread only. Waiters withdraw before they go.
class client_admission_t {
    struct turn_t;
    using turns_t = std::list<turn_t>;

public:
    class waiter_t {
    public:
        // A place was taken for this waiter, which is no longer queued; it gives the place back
        // with `leave` once its request is done, or at once when it has none to put in. Called
        // from inside this object: it may only note the place and arrange to continue.
        virtual void admitted() = 0;

    protected:
        // `user` is the local user whose turns this waiter takes.
        explicit waiter_t(uid_t user) noexcept : user_(user) {}
        ~waiter_t() = default;

    private:
        friend class client_admission_t;
        uid_t user_;
        bool queued_ = false;
        turns_t::iterator turn_;
        std::list<waiter_t*>::iterator position_;
    };

    // How many requests may be in at the moment, and whether a user may put one in now.
    using slots_t = std::function<unsigned()>;
    using open_t = std::function<bool(uid_t)>;

    client_admission_t(slots_t slots, open_t open);
    client_admission_t(const client_admission_t&) = delete;
    client_admission_t& operator=(const client_admission_t&) = delete;

    // Takes a place for `waiter` when one is free, its user may go in and no user that may waits
    // before it, and returns true; otherwise queues it (once) and returns false: `admitted`
    // follows when its turn comes.
    bool enter(waiter_t& waiter);
    // A place is free again; the next waiters are let in.
    void leave();
    // Takes `waiter` out of the queue, if it is there.
    void withdraw(waiter_t& waiter) noexcept;
    // Lets waiters in while places are free; for a caller that made room other than by `leave`.
    void admit();

    static bool queued(const waiter_t& waiter) noexcept { return waiter.queued_; }
    unsigned in_store() const noexcept { return in_store_; }
    std::size_t waiting() const noexcept { return waiting_; }
    // Users with a connection waiting.
    std::size_t users_waiting() const noexcept { return turns_.size(); }

private:
    // One user's waiting connections, first come first.
    struct turn_t {
        uid_t user;
        std::list<waiter_t*> waiters;
    };

    bool has_room() const;
    // The first waiting user that may go in now, or the end.
    turns_t::iterator next_open_turn();
    // The first waiter of `turn`; that user's next turn is after every other waiting user's.
    waiter_t& take_next(turns_t::iterator turn);
    void end_turns(turns_t::iterator turn) noexcept;

    slots_t slots_;
    open_t open_;
    unsigned in_store_ = 0;
    // The users with a connection waiting, the one whose turn is next first.
    turns_t turns_;
    std::unordered_map<uid_t, turns_t::iterator> turn_of_;
    std::size_t waiting_ = 0;
    bool admitting_ = false;
};

}  // namespace ty
