#pragma once

#include <condition_variable>
#include <mutex>

#include "framework/thread_annotations.h"

// A mutex that clang's thread-safety analysis knows as a lock (framework/thread_annotations.h),
// so that the members it guards can say so.
class LOCKABLE cf_mutex_t {
public:
    cf_mutex_t() = default;
    cf_mutex_t(const cf_mutex_t&) = delete;
    cf_mutex_t& operator=(const cf_mutex_t&) = delete;

    void lock() EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
    void unlock() UNLOCK_FUNCTION() { mutex_.unlock(); }

private:
    friend class cf_condition_variable_t;
    std::mutex mutex_;
};

// Holds a cf_mutex_t for its scope.
class SCOPED_LOCKABLE cf_mutex_lock_t {
public:
    explicit cf_mutex_lock_t(cf_mutex_t& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~cf_mutex_lock_t() UNLOCK_FUNCTION() { mutex_.unlock(); }

    cf_mutex_lock_t(const cf_mutex_lock_t&) = delete;
    cf_mutex_lock_t& operator=(const cf_mutex_lock_t&) = delete;

private:
    cf_mutex_t& mutex_;
};

// A condition variable for cf_mutex_t. Waits without a predicate: the caller tests its
// condition in a loop, with the lock held, where the analysis can see it.
class cf_condition_variable_t {
public:
    // Releases `mutex` while it waits and holds it again when it returns, which may also happen
    // without a notification.
    void wait(cf_mutex_t& mutex) EXCLUSIVE_LOCKS_REQUIRED(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        condition_.wait(lock);
        lock.release();
    }
    void notify_all() noexcept { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};
