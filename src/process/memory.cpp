#include "process/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

// glibc's allocator, unless a sanitizer build brings its own: glibc's is
// then never set up, and trimming it read its empty state (a crash).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SIDECAR_GLIBC_MALLOC 1
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#undef SIDECAR_GLIBC_MALLOC
#endif
#endif
#endif

#if defined(SIDECAR_GLIBC_MALLOC)
#include <malloc.h>
#endif

namespace process {

#if defined(SIDECAR_GLIBC_MALLOC)

namespace {

// Two arenas: the sidecar's threads mostly wait, and the few that allocate
// much at once (renderings, replies) reuse their buffers.
constexpr int arenas = 2;
// Blocks from this size on are mapped on their own and unmapped when freed.
// glibc's own threshold follows the largest block freed (up to 32 MiB), so
// that the buffers of a few sessions rendering at once, each grown by
// doubling, all came from the heaps, where the blocks they outgrew stayed
// resident between them. A rendering keeps its buffers from one update to
// the next, so a fixed threshold maps little after the first updates.
constexpr int mapThreshold = 128 * 1024;

}  // namespace

void tuneAllocator() {
  (void)::mallopt(M_ARENA_MAX, arenas);
  (void)::mallopt(M_MMAP_THRESHOLD, mapThreshold);
}

void releaseFreeMemory() { (void)::malloc_trim(0); }

#else

void tuneAllocator() {}
void releaseFreeMemory() {}

#endif

}  // namespace process
