// The text of typed input: the backslash escapes the bridge writes keys
// with, as in a double-quoted string, and the control character of a letter.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace terminal {

// The trimmed text, with its backslash escapes decoded when it has any;
// the trimmed text unchanged when they do not decode. Decoded text may hold
// any bytes (\xff gives the byte 0xFF).
std::string decodeEscaped(std::string_view text);
// The control character of a letter (either case): A and a give 0x01, Z
// 0x1A; any other character gives its low eight bits.
unsigned char controlByte(char32_t r);

}  // namespace terminal
