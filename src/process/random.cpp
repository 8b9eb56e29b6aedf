/*
 * Fills a buffer from getentropy in chunks of at most 256 bytes and retries a call that a signal
 * interrupted. Any other failure ends the process through fatal.
 */
#include "process/random.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

#include "process/error.h"
#include "process/fatal.h"

namespace process {

void randomBytes(std::span<std::byte> out) {
  // getentropy gives at most 256 bytes a call.
  constexpr std::size_t maxPerCall = 256;
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), maxPerCall);
    if (::getentropy(out.data(), n) != 0) {
      if (errno == EINTR) continue;
      fatal("cannot read the system's random source: " + errnoText(errno));
    }
    out = out.subspan(n);
  }
}

}  // namespace process
