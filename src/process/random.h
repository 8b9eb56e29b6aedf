// Bytes from the system's random source (the kernel's, through getentropy),
// for keys that programs must not guess. Not a std::random_device: the
// C++ library's one reaches for the newest C library calls it was built
// against, which the release does not link.
//
// Thread safety: any thread.
#pragma once

#include <cstddef>
#include <span>

namespace process {

// Fills out. The source cannot fail on a supported system; a system without
// one is fatal (fatal.h).
void randomBytes(std::span<std::byte> out);

}  // namespace process
