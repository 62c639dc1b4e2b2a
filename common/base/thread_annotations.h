// Lock rules written as attributes that clang's thread-safety analysis checks
// (-Wthread-safety); for other compilers the macros expand to nothing.
//
// A lock type is a capability (ZYL_CAPABILITY) whose lock and unlock
// functions say so (ZYL_ACQUIRE / ZYL_RELEASE); a guard object that holds a
// lock for a scope is a ZYL_SCOPED_CAPABILITY. A member that a lock guards
// is ZYL_GUARDED_BY(lock); a function that expects the caller to hold a lock
// is ZYL_REQUIRES(lock), one that takes it itself ZYL_EXCLUDES(lock).
#pragma once

#if defined(__clang__)
#define ZYL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZYL_THREAD_ANNOTATION(x)
#endif

#define ZYL_CAPABILITY(kind) ZYL_THREAD_ANNOTATION(capability(kind))
#define ZYL_SCOPED_CAPABILITY ZYL_THREAD_ANNOTATION(scoped_lockable)
#define ZYL_GUARDED_BY(lock) ZYL_THREAD_ANNOTATION(guarded_by(lock))
#define ZYL_PT_GUARDED_BY(lock) ZYL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ZYL_ACQUIRE(...) ZYL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZYL_RELEASE(...) ZYL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZYL_TRY_ACQUIRE(...) ZYL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZYL_REQUIRES(...) ZYL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZYL_EXCLUDES(...) ZYL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZYL_RETURN_CAPABILITY(lock) ZYL_THREAD_ANNOTATION(lock_returned(lock))
#define ZYL_NO_THREAD_SAFETY_ANALYSIS ZYL_THREAD_ANNOTATION(no_thread_safety_analysis)
