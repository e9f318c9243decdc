// Clang's thread-safety annotations: which mutex guards a field, which lock a
// function needs or must not hold, in which order two mutexes are taken. The
// clang build checks them (-Wthread-safety, an error there); on g++ and MinGW
// they expand to nothing.
//
// They describe core::Mutex and core::SharedMutex and their scoped locks
// (core/mutex.h); a std::mutex carries none, so a field it guards is not
// checked.
#pragma once

#if defined(__clang__)
#define ORLANK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORLANK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex); the name shows in the diagnostics.
#define CAPABILITY(name) ORLANK_THREAD_ANNOTATION(capability(name))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY ORLANK_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with the mutex held (shared for reads).
#define GUARDED_BY(mu) ORLANK_THREAD_ANNOTATION(guarded_by(mu))
// What the pointer points to is guarded; the pointer itself is not.
#define PT_GUARDED_BY(mu) ORLANK_THREAD_ANNOTATION(pt_guarded_by(mu))

// The lock order: this mutex is taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) ORLANK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORLANK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the mutex (exclusively, or at least shared).
#define REQUIRES(...) ORLANK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORLANK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the mutex: the function takes it itself.
#define EXCLUDES(...) ORLANK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (releases) the mutex and returns with it held (free).
#define ACQUIRE(...) ORLANK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORLANK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORLANK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORLANK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORLANK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORLANK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ORLANK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The function returns a reference to the named mutex.
#define RETURN_CAPABILITY(x) ORLANK_THREAD_ANNOTATION(lock_returned(x))
// The function checks at run time that the mutex is held.
#define ASSERT_CAPABILITY(x) ORLANK_THREAD_ANNOTATION(assert_capability(x))

// The analysis skips the function; each use says why it cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS ORLANK_THREAD_ANNOTATION(no_thread_safety_analysis)
