// Clang's thread-safety attributes, under the names the code uses. Built
// with -Wthread-safety (the KETCTL_THREAD_SAFETY option), Clang checks at
// compile time that guarded data is touched only with its lock held, that
// a function's lock requirements are met, and (with -Wthread-safety-beta)
// that locks nest in their declared order. Every other compiler sees
// nothing: the macros expand to no code either way.
#pragma once

#if defined(__clang__)
#define KETCTL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KETCTL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) KETCTL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (MutexLock).
#define SCOPED_CAPABILITY KETCTL_THREAD_ANNOTATION(scoped_lockable)

// Data read and written only with the lock held (shared suffices to read).
#define GUARDED_BY(x) KETCTL_THREAD_ANNOTATION(guarded_by(x))
// The data a pointer points to is guarded so (not the pointer itself).
#define PT_GUARDED_BY(x) KETCTL_THREAD_ANNOTATION(pt_guarded_by(x))

// Nesting order: this lock is taken before / after the ones named, never
// the other way (checked with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) KETCTL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KETCTL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the locks (exclusively / at least shared) / does not.
#define REQUIRES(...) KETCTL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KETCTL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KETCTL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / gives back the locks (none named: the object itself).
#define ACQUIRE(...) KETCTL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KETCTL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KETCTL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KETCTL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KETCTL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KETCTL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KETCTL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The lock is held (exclusively / in some mode) here, as far as the
// analysis goes; nothing checks it at run time.
#define ASSERT_CAPABILITY(x) KETCTL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KETCTL_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) KETCTL_THREAD_ANNOTATION(lock_returned(x))

// The analysis skips this function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS KETCTL_THREAD_ANNOTATION(no_thread_safety_analysis)
