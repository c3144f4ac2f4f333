#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which lock guards a
// member, which lock a function needs, takes or gives up, and in which order locks are taken.
// clang checks them (the clang-tsa build); other compilers see nothing.
//
// The analysis is per function and knows nothing of re-entry: a function that takes a lock it
// may already hold (CCriticalSection is recursive) is written without REQUIRES/EXCLUDES on that
// lock. The order annotations (ACQUIRED_BEFORE/AFTER) document the nesting; clang checks them
// only with -Wthread-safety-beta.

#if defined(__clang__)
#define KORVAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVAN_THREAD_ANNOTATION(x)
#endif

#define KORVAN_CAPABILITY(name) KORVAN_THREAD_ANNOTATION(capability(name))
#define KORVAN_SCOPED_CAPABILITY KORVAN_THREAD_ANNOTATION(scoped_lockable)
#define KORVAN_GUARDED_BY(lock) KORVAN_THREAD_ANNOTATION(guarded_by(lock))
#define KORVAN_PT_GUARDED_BY(lock) KORVAN_THREAD_ANNOTATION(pt_guarded_by(lock))
#define KORVAN_ACQUIRED_BEFORE(...) KORVAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KORVAN_ACQUIRED_AFTER(...) KORVAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KORVAN_REQUIRES(...) KORVAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KORVAN_ACQUIRE(...) KORVAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KORVAN_RELEASE(...) KORVAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KORVAN_TRY_ACQUIRE(...) KORVAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KORVAN_EXCLUDES(...) KORVAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KORVAN_RETURN_CAPABILITY(lock) KORVAN_THREAD_ANNOTATION(lock_returned(lock))
#define KORVAN_NO_THREAD_SAFETY_ANALYSIS KORVAN_THREAD_ANNOTATION(no_thread_safety_analysis)
