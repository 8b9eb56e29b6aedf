// Which mutex guards which fields, in a form clang's -Wthread-safety can
// check: GUARDED_BY(mu) on a field that only a holder of mu may touch,
// REQUIRES(mu) on a function its caller must call with mu held. Other
// compilers read them as nothing.
//
// Thread safety: declarations only.
#pragma once

#if defined(__clang__)
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#define REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#define GUARDED_BY(x)
#define REQUIRES(...)
#endif
