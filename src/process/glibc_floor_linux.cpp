// Linked into the release built against an older glibc (cmake/
// glibc_floor.cmake): what the static libstdc++ of a newer toolchain takes
// from glibc versions after that floor.
#include <stdlib.h>
#include <sys/single_threaded.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "process/random.h"

// libstdc++ reads it (glibc 2.32 and later) to skip atomic operations while
// a process has one thread. 0 says "not known to be single-threaded", so
// libstdc++ always takes the atomic path: correct in every case, and the
// sidecar runs threads from its start anyway. glibc 2.32 and later keep a
// copy of their own for themselves.
char __libc_single_threaded = 0;

// std::random_device's default source (glibc 2.36 and later); Beast seeds
// the masks of its WebSocket frames from it. Like glibc's, it cannot fail:
// a system without a random source is fatal.
uint32_t arc4random() noexcept {
  std::array<std::byte, sizeof(uint32_t)> bytes;
  process::randomBytes(bytes);
  uint32_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}
