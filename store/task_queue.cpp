#include "store/task_queue.h"

#include <utility>

namespace ty::store {

bool task_queue_t::push(task_t& task, bool taken_over) {
    bool was_empty = false;
    {
        cf_mutex_lock_t lock(mutex_);
        if (stopping_ != stopping_t::no) {
            return false;
        }
        was_empty = tasks_.empty() && backlog_.empty();
        // Inserts keep their order among themselves: behind a backlog, a new one joins it.
        const bool to_backlog = task.insert && (taken_over || !backlog_.empty());
        (to_backlog ? backlog_ : tasks_).push_back(std::move(task));
    }
    // The worker waits only on an empty queue.
    if (was_empty) {
        wakeup_.notify_all();
    }
    return true;
}

void task_queue_t::stop(stopping_t how) {
    {
        cf_mutex_lock_t lock(mutex_);
        stopping_ = how;
    }
    wakeup_.notify_all();
}

std::list<task_queue_t::task_t> task_queue_t::take_all() {
    // Every insert of the backlog came after those of the own queue.
    std::list<task_t> left;
    cf_mutex_lock_t lock(mutex_);
    left.swap(tasks_);
    left.splice(left.end(), backlog_);
    return left;
}

bool task_queue_t::ready(bool paused) const {
    return stopping_ != stopping_t::no || ((!tasks_.empty() || !backlog_.empty()) && !paused);
}

bool task_queue_t::idle(bool paused) {
    cf_mutex_lock_t lock(mutex_);
    return !ready(paused);
}

task_queue_t::next_t task_queue_t::next(task_t& task, bool& more_inserts, bool paused,
                                        const std::function<bool()>& insert_waits) {
    more_inserts = false;
    cf_mutex_lock_t lock(mutex_);
    while (!ready(paused)) {
        wakeup_.wait(mutex_);
    }
    if (stopping_ == stopping_t::at_once || paused) {
        return next_t::stop;
    }
    auto next = tasks_.begin();
    if (stopping_ == stopping_t::store_inserts) {
        // Only what a peer handed over for storing still runs; the askers of everything else
        // are gone or about to be.
        while (next != tasks_.end() && !next->insert) {
            ++next;
        }
    }
    std::list<task_t>* queue = &tasks_;
    if (next == tasks_.end()) {
        queue = &backlog_;
        next = backlog_.begin();
        if (next == backlog_.end()) {
            return next_t::stop;
        }
    }
    if (next->insert && stopping_ == stopping_t::no && insert_waits()) {
        return next_t::before_insert;
    }
    task = std::move(*next);
    queue->erase(next);
    more_inserts =
        task.insert && (tasks_.empty() ? !backlog_.empty() : tasks_.front().insert.has_value());
    return next_t::task;
}

void task_queue_t::put_back(task_t task) {
    cf_mutex_lock_t lock(mutex_);
    tasks_.push_front(std::move(task));
}

std::uint64_t task_queue_t::make_barrier() {
    cf_mutex_lock_t lock(mutex_);
    return ++barriers_made_;
}

void task_queue_t::pass_barrier(std::uint64_t barrier) {
    {
        cf_mutex_lock_t lock(mutex_);
        barriers_passed_ = barrier;
    }
    wakeup_.notify_all();
}

void task_queue_t::wait_for_barrier(std::uint64_t barrier) {
    cf_mutex_lock_t lock(mutex_);
    while (barriers_passed_ < barrier && stopping_ == stopping_t::no) {
        wakeup_.wait(mutex_);
    }
}

}  // namespace ty::store
