// The FileInfo message and its mode word.
//
// The mode word keeps the nine permission bits (owner first) in bits 0-8 and
// the kind of file and the special bits in high bits of its own; a regular
// file has no kind bit. Create and make-directory requests use the same word,
// of which only the permission and special bits count.
//
// Thread safety: pure functions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "sandbox/v1/sandbox.pb.h"

namespace sandbox {

inline constexpr std::uint32_t modeDir = 1u << 31;
inline constexpr std::uint32_t modeSymlink = 1u << 27;
inline constexpr std::uint32_t modeDevice = 1u << 26;
inline constexpr std::uint32_t modeNamedPipe = 1u << 25;
inline constexpr std::uint32_t modeSocket = 1u << 24;
inline constexpr std::uint32_t modeSetuid = 1u << 23;
inline constexpr std::uint32_t modeSetgid = 1u << 22;
inline constexpr std::uint32_t modeCharDevice = 1u << 21;
inline constexpr std::uint32_t modeSticky = 1u << 20;
inline constexpr std::uint32_t modePerm = 0777;

// The mode word for a status taken without following a final link.
std::uint32_t toModeWord(const struct stat& st);

// size, mode word, modification time in whole seconds (floored) and whether
// it is a directory (a link to a directory is not).
sandbox::v1::FileInfo toFileInfo(const struct stat& st);

// The mode to create an entry with: the permission bits, and set-user-ID,
// set-group-ID and sticky from bits 23, 22 and 20; every other bit is
// ignored, the Unix octal 4000, 2000 and 1000 among them.
mode_t toCreateMode(std::uint32_t modeWord);

}  // namespace sandbox
