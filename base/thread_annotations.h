#pragma once
// What a lock guards, said to the compiler: clang's -Wthread-safety checks
// every access to a member marked GUARDED_BY and every call of a function
// marked REQUIRES or EXCLUDES. Other compilers see nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);  // the caller holds mu_
//   void bump() EXCLUDES(mu_);        // takes mu_ itself
//
// A lambda that reads guarded members where the lock is held (a wait's
// predicate) says so too: [&]() REQUIRES(mu_) { return count_ > 0; }.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define ORBILET_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef ORBILET_THREAD_ANNOTATION
#define ORBILET_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" in the compiler's messages).
#define CAPABILITY(x) ORBILET_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their life (MutexLock).
#define SCOPED_CAPABILITY ORBILET_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the lock held.
#define GUARDED_BY(x) ORBILET_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target (not the pointer) is read or written only with the
// lock held.
#define PT_GUARDED_BY(x) ORBILET_THREAD_ANNOTATION(pt_guarded_by(x))

// The order in which locks are taken when one is held with another.
#define ACQUIRED_BEFORE(...) ORBILET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORBILET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock, and still holds it on return.
#define REQUIRES(...) ORBILET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORBILET_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the lock: the function takes it itself.
#define EXCLUDES(...) ORBILET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the lock and returns with it held (with no argument in
// a lock's own member functions: the lock itself).
#define ACQUIRE(...) ORBILET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORBILET_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function lets go of a lock the caller held.
#define RELEASE(...) ORBILET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORBILET_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORBILET_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value (true, say).
#define TRY_ACQUIRE(...) ORBILET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORBILET_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The function fails (or stops the process) unless the lock is held; from
// there on the analysis takes it as held.
#define ASSERT_CAPABILITY(x) ORBILET_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ORBILET_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) ORBILET_THREAD_ANNOTATION(lock_returned(x))

// The function's body is not checked. Say beside it why the analysis cannot
// follow it.
#define NO_THREAD_SAFETY_ANALYSIS ORBILET_THREAD_ANNOTATION(no_thread_safety_analysis)
