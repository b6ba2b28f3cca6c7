#pragma once

#include <atomic>
#include <thread>

#include "framework/thread_annotations.h"

// A thread as a capability for clang's thread-safety analysis (framework/thread_annotations.h):
// state that only that thread may touch is GUARDED_BY it, a function that must run there
// REQUIRES it, and every place where control arrives on that thread from outside the analysed
// code (a completion handler, a posted function, a signal slot, a callback of another class)
// calls `check`, which tells the analysis that the capability is held from there on and verifies
// at run time that it is.
//
// Bound to one thread: the first that calls `check`, or the last that called `bind`. A check on
// any other thread is a program fault: it is logged at Error and the process aborts, since the
// state it guards may already be torn. Every function here may be called from any thread.
class CAPABILITY("thread") cf_io_thread_t {
public:
    cf_io_thread_t() = default;
    cf_io_thread_t(const cf_io_thread_t&) = delete;
    cf_io_thread_t& operator=(const cf_io_thread_t&) = delete;

    // Returns when the calling thread is the bound one, and binds it when none is; aborts
    // otherwise. Once bound, it costs a comparison of thread ids.
    void check() const ASSERT_CAPABILITY(this) {
        if (thread_.load() != std::this_thread::get_id())
            bind_or_fail();
    }

    // Binds the calling thread in place of any earlier one: for the owner of an event loop that
    // is about to run it, and for a thread that takes over the loop's objects after the loop has
    // stopped on another (a test runs its loop on a thread of its own and destroys what is left
    // on its main thread).
    void bind() noexcept { thread_.store(std::this_thread::get_id()); }

private:
    void bind_or_fail() const;

    // No thread while unbound.
    mutable std::atomic<std::thread::id> thread_{};
};

// The thread of the process's one event loop; it guards the state of the daemon's connections and
// of the limits they share.
extern cf_io_thread_t cf_io_thread;
