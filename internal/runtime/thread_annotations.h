// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which lock
// guards a member, which lock a function needs held or must not hold, and what a lock
// type acquires and releases. clang checks them at compile time; other compilers see
// nothing. The lock types that carry them are in mutex.h and shared_mutex.h.
#pragma once

#if defined(__clang__)
#define VELORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a type that holds one for its own lifetime.
#define CAPABILITY(x) VELORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELORA_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with `x` held (shared for reads of a shared lock).
#define GUARDED_BY(x) VELORA_THREAD_ANNOTATION(guarded_by(x))
// The object a pointer member points to is guarded by `x`.
#define PT_GUARDED_BY(x) VELORA_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) VELORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the locks (exclusively / at least shared).
#define REQUIRES(...) VELORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELORA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / lets go of the locks (none named: the object itself).
#define ACQUIRE(...) VELORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELORA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELORA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELORA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) VELORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) VELORA_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) VELORA_THREAD_ANNOTATION(lock_returned(x))

// Leaves a function out of the analysis; say why next to each use.
#define NO_THREAD_SAFETY_ANALYSIS VELORA_THREAD_ANNOTATION(no_thread_safety_analysis)
