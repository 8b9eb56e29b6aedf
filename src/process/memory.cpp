#include "process/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace process {

#if defined(__GLIBC__)

namespace {

// Two arenas: the sidecar's threads mostly wait, and the few that allocate
// much at once (renderings, replies) reuse their buffers. The thresholds
// stay glibc's own, which follow the largest block freed: fixing them would
// map and unmap (and fault in) a rendering's buffers on every update.
constexpr int arenas = 2;

}  // namespace

void tuneAllocator() { (void)::mallopt(M_ARENA_MAX, arenas); }

void releaseFreeMemory() { (void)::malloc_trim(0); }

#else

void tuneAllocator() {}
void releaseFreeMemory() {}

#endif

}  // namespace process
