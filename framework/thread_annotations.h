#pragma once

// Which lock guards which member, stated so that clang's thread-safety analysis
// (-Wthread-safety) can check it: a guarded member used without its lock fails the build. Other
// compilers see nothing. Annotate a member with GUARDED_BY(mutex_), a function that must be
// called with the lock held with EXCLUSIVE_LOCKS_REQUIRED(mutex_), one that takes the lock itself
// with LOCKS_EXCLUDED(mutex_). The lock type is cf_mutex_t (framework/mutex.h): std::mutex
// carries no annotations of its own.
//
// A thread can be a capability too: state that only the event-loop thread touches is
// GUARDED_BY(cf_io_thread) (framework/io_thread.h), a function that must run there is
// REQUIRES(cf_io_thread), and a function that checks that it runs there is
// ASSERT_CAPABILITY(this) on the capability's own class, declared with CAPABILITY.

#if defined(__clang__)
#define CF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CF_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) CF_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) CF_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef EXCLUSIVE_LOCKS_REQUIRED
#define EXCLUSIVE_LOCKS_REQUIRED(...) CF_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#endif

#ifndef LOCKS_EXCLUDED
#define LOCKS_EXCLUDED(...) CF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef REQUIRES
#define REQUIRES(...) CF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) CF_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) CF_THREAD_ANNOTATION(capability(x))
#endif

#ifndef LOCKABLE
#define LOCKABLE CF_THREAD_ANNOTATION(lockable)
#endif

#ifndef SCOPED_LOCKABLE
#define SCOPED_LOCKABLE CF_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef EXCLUSIVE_LOCK_FUNCTION
#define EXCLUSIVE_LOCK_FUNCTION(...) CF_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#endif

#ifndef UNLOCK_FUNCTION
#define UNLOCK_FUNCTION(...) CF_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#endif

#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS CF_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
