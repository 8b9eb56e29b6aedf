// The two value formats every log line of the sidecar uses.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace process {

// A duration as hours, minutes and seconds with unit letters, leading zero
// units left out: "30s", "20m0s", "2h0m5.25s"; below one second the smaller
// units "150ms", "2.5µs", "800ns"; zero is "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// s in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \",
// other control characters as \xNN, bytes that are not UTF-8 as \xNN, and
// code points that are not printable as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

inline constexpr std::size_t maxLoggedText = 64;  // bytes of one text from the bridge in a log line

// Text from the bridge (terminal names, action ids, directories) as log
// lines show it: quoted like quote(), so that a line feed in it cannot start
// a forged log line, and cut to its first maxBytes bytes at a character
// boundary, the number of bytes left out following the quotes
// ("abc"+936 bytes).
std::string logText(std::string_view s, std::size_t maxBytes = maxLoggedText);

}  // namespace process
