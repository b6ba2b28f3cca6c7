#pragma once

#include <cstddef>
#include <functional>
#include <list>

namespace ty {

// The client requests in the store's queue, all connections together. The store runs its queue
// in order, so every request let in delays whatever is queued after it, PostD's inserts
// included: only a few are in at a time, and the connections that want to put one in are let in
// one by one in the order they began waiting. A connection that waits reads nothing more; its
// requests stay in its socket.
//
// Event-loop thread only. Waiters withdraw before they go.
class client_admission_t {
public:
    class waiter_t {
    public:
        // A place was taken for this waiter, which is no longer queued; it gives the place back
        // with `leave` once its request is done, or at once when it has none to put in. Called
        // from inside this object: it may only note the place and arrange to continue.
        virtual void admitted() = 0;

    protected:
        ~waiter_t() = default;

    private:
        friend class client_admission_t;
        bool queued_ = false;
        std::list<waiter_t*>::iterator position_;
    };

    // How many requests may be in at the moment, and whether the output that clients hold allows
    // one more at all.
    using slots_t = std::function<unsigned()>;
    using open_t = std::function<bool()>;

    client_admission_t(slots_t slots, open_t open);
    client_admission_t(const client_admission_t&) = delete;
    client_admission_t& operator=(const client_admission_t&) = delete;

    // Takes a place for `waiter` when one is free and nobody waits, and returns true; otherwise
    // queues it (once) and returns false: `admitted` follows when its turn comes.
    bool enter(waiter_t& waiter);
    // A place is free again; the next waiters are let in.
    void leave();
    // Takes `waiter` out of the queue, if it is there.
    void withdraw(waiter_t& waiter) noexcept;
    // Lets waiters in while places are free; for a caller that made room other than by `leave`.
    void admit();

    static bool queued(const waiter_t& waiter) noexcept { return waiter.queued_; }
    unsigned in_store() const noexcept { return in_store_; }
    std::size_t waiting() const noexcept { return queue_.size(); }

private:
    bool has_room() const;

    slots_t slots_;
    open_t open_;
    unsigned in_store_ = 0;
    std::list<waiter_t*> queue_;
    bool admitting_ = false;
};

}  // namespace ty
