#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>

#include "framework/mutex.h"
#include "framework/thread_annotations.h"
#include "store/queued_insert.h"

namespace ty::store {

// The requests waiting for the database worker of one front, and the worker's stop.
//
// Two queues: the front's own requests, and a backlog of inserts taken over from another front.
// The worker takes its own requests first: the backlog of a front given up must not hold up the
// clients of the one that takes it. While a backlog waits, new inserts join it, so that events
// are stored in the order they came.
//
// Threads: the io thread queues, stops and empties it; the worker waits and takes. Every
// operation takes the one lock itself; none calls out while holding it, except `next` for its
// `insert_waits`.
class task_queue_t {
public:
    // A queued request: `run` on the worker, or `refuse` on the io thread when the front stops
    // before the worker reached it. An insert carries its event instead of `run`, so that it can
    // still be stored when the front stops, here or on another file.
    struct task_t {
        std::function<void()> run;
        std::function<void()> refuse;
        std::optional<queued_insert_t> insert;
    };

    // What the worker does once asked to stop: store the inserts still queued (and run nothing
    // else), or stop after the task it is running.
    enum class stopping_t { no, store_inserts, at_once };

    enum class next_t {
        // `task` is the one to run.
        task,
        // The next task is an insert that must wait for something else; it stays queued.
        before_insert,
        // The worker is done.
        stop,
    };

    task_queue_t() = default;
    task_queue_t(const task_queue_t&) = delete;
    task_queue_t& operator=(const task_queue_t&) = delete;

    // ---- io thread ----

    // Queues `task` and returns true, or, once the queue is stopping, leaves it with the caller
    // and returns false. An insert that is `taken_over`, and any insert while the backlog is not
    // empty, joins the backlog.
    bool push(task_t& task, bool taken_over) LOCKS_EXCLUDED(mutex_);
    // Asks the worker to stop; wakes it, and a wait for a barrier.
    void stop(stopping_t how) LOCKS_EXCLUDED(mutex_);
    // After the worker has ended: every task it left, its own requests before the backlog.
    std::list<task_t> take_all() LOCKS_EXCLUDED(mutex_);

    // ---- worker ----

    // Whether `next` would wait for a request. While `paused` nothing runs.
    bool idle(bool paused) LOCKS_EXCLUDED(mutex_);
    // Waits until a task may run or the worker is to stop. Tasks run in queue order, the own
    // requests before the backlog; while stopping to store inserts, only inserts. While `paused`
    // (the file is damaged) nothing runs and the tasks wait for `take_all`; the worker then only
    // waits to stop. Before an insert is taken, `insert_waits` is asked, with the lock held and
    // only while not stopping, whether something else must run first (`before_insert`).
    // `more_inserts` tells whether another insert waits right behind the task taken.
    next_t next(task_t& task, bool& more_inserts, bool paused,
                const std::function<bool()>& insert_waits) LOCKS_EXCLUDED(mutex_);
    // Puts a task back at the head of the queue, where it waits for `take_all`.
    void put_back(task_t task) LOCKS_EXCLUDED(mutex_);

    // ---- waiting for the io thread ----

    // Worker: a new barrier, to be passed by a handler posted behind the results it waits for.
    std::uint64_t make_barrier() LOCKS_EXCLUDED(mutex_);
    // io thread: every barrier up to `barrier` is passed.
    void pass_barrier(std::uint64_t barrier) LOCKS_EXCLUDED(mutex_);
    // Worker: returns once `barrier` is passed, or the queue is stopping.
    void wait_for_barrier(std::uint64_t barrier) LOCKS_EXCLUDED(mutex_);

private:
    bool ready(bool paused) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);

    cf_mutex_t mutex_;
    // Signalled when a task arrives in an empty queue, a barrier is passed, or the queue stops.
    cf_condition_variable_t wakeup_;

    stopping_t stopping_ GUARDED_BY(mutex_) = stopping_t::no;
    std::list<task_t> tasks_ GUARDED_BY(mutex_);
    // Inserts only: those taken over, and those queued while any of them waited.
    std::list<task_t> backlog_ GUARDED_BY(mutex_);
    std::uint64_t barriers_made_ GUARDED_BY(mutex_) = 0;
    std::uint64_t barriers_passed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace ty::store
