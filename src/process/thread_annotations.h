// Which mutex guards which fields, in a form clang's -Wthread-safety can
// check: GUARDED_BY(mu) on a field that only a holder of mu may touch,
// REQUIRES(mu) on a function (or a lambda, such as a wait's predicate) its
// caller must call with mu held. The mutex must be a process::mutex
// (process/mutex.h): libstdc++'s std::mutex is no capability to clang, so
// fields guarded by one are not checked at all. Other compilers read the
// annotations as nothing.
//
// Thread safety: declarations only.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// For process/mutex.h, which teaches clang what its types do.
#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
