// Text from the bridge (terminal names, action ids, directories) as the
// terminal's log lines show it.
//
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace terminal {

inline constexpr std::size_t maxLoggedText = 64;  // bytes of one text in a log line

// s in double quotes with backslash escapes (the %q form), so that a line
// feed in it cannot start a forged log line; cut to its first 64 bytes at a
// character boundary, the number of bytes left out following the quotes
// ("abc"+936 bytes).
std::string logText(std::string_view s);

}  // namespace terminal
