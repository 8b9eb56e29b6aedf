// The allocator's hold on memory: what the sidecar frees goes back to the
// system, instead of staying with the process at its highest mark.
//
// glibc keeps freed memory for reuse: in one arena per thread that
// allocates at the same time as another (up to eight per core), and at the
// top of each heap up to a threshold that grows with the largest block
// freed (to 64 MiB). A sidecar whose runs render megabytes on request
// threads would keep all of that after the runs end. Other allocators (the
// macOS one, or a sanitizer build's) give memory back on their own: there
// both calls do nothing.
//
// Thread safety: tuneAllocator before any thread starts; releaseFreeMemory
// from any thread.
#pragma once

namespace process {

// Few arenas, so that what one thread frees serves the others instead of
// staying in an arena of its own, and large blocks mapped on their own, so
// that what they held goes back to the system when they are freed.
void tuneAllocator();

// Gives the free memory of every arena back to the system: after a large
// run or the end of sessions, when much was just freed.
void releaseFreeMemory();

}  // namespace process
