// Which lock guards what, said so that clang's -Wthread-safety can check it.
// Under clang these expand to its thread-safety attributes; under other
// compilers to nothing, so they cost nothing and change nothing.
#pragma once

#if defined(__clang__)
#define VN_TSA_ATTR(x) __attribute__((x))
#else
#define VN_TSA_ATTR(x)
#endif

// On a class: its objects are locks ("mutex", "shared mutex", ...).
#define CAPABILITY(name) VN_TSA_ATTR(capability(name))
// On a class: an RAII holder of a lock taken in its constructor.
#define SCOPED_CAPABILITY VN_TSA_ATTR(scoped_lockable)

// On a data member: read or written only with the lock held.
#define GUARDED_BY(mu) VN_TSA_ATTR(guarded_by(mu))
// On a pointer member: what it points to is read or written only with the
// lock held.
#define PT_GUARDED_BY(mu) VN_TSA_ATTR(pt_guarded_by(mu))

// On a function: the caller holds the lock(s), exclusively or shared.
#define REQUIRES(...) VN_TSA_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VN_TSA_ATTR(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the lock(s); the function takes
// them itself.
#define EXCLUDES(...) VN_TSA_ATTR(locks_excluded(__VA_ARGS__))

// On a function: it takes or releases the lock(s) (this, with no argument).
#define ACQUIRE(...) VN_TSA_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VN_TSA_ATTR(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VN_TSA_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VN_TSA_ATTR(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) VN_TSA_ATTR(try_acquire_capability(__VA_ARGS__))

// On a function: it returns a reference to the given lock.
#define RETURN_CAPABILITY(mu) VN_TSA_ATTR(lock_returned(mu))
// On a function: it checks, or states, that the lock is held; the analysis
// takes it as held from there on.
#define ASSERT_CAPABILITY(mu) VN_TSA_ATTR(assert_capability(mu))

// On a function: not checked. Only where the analysis cannot follow the
// locking (a lock handed from one function to another), with the reason.
#define NO_THREAD_SAFETY_ANALYSIS VN_TSA_ATTR(no_thread_safety_analysis)
