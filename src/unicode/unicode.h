// Unicode helpers shared by every text function of the sidecar: UTF-8
// decoding with the U+FFFD rule for bad bytes, the White_Space property,
// and simple (one-to-one) case mapping.
//
// "White space" everywhere in the sidecar is the Unicode White_Space
// property; "lower case" is the simple lower-case mapping of each code point.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace textproc {

inline constexpr char32_t replacementChar = 0xFFFD;

// One decoded code point and the number of bytes it took. A byte that does
// not begin a valid UTF-8 sequence decodes as U+FFFD of width 1.
struct decodedRune {
  char32_t rune;
  std::size_t width;
};

// Decodes the code point starting at s[pos]; pos must be < s.size().
decodedRune decodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of r; invalid code points append U+FFFD.
void appendRune(std::string& out, char32_t r);

bool isValidUTF8(std::string_view s);

// The input with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// The Unicode White_Space property.
bool isSpace(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Simple case mappings of one code point, and of a whole string (bytes that
// are not valid UTF-8 are kept as they are).
char32_t toLower(char32_t r);
char32_t toUpper(char32_t r);
std::string toLower(std::string_view s);

// Number of code points (bad bytes count one each).
std::size_t runeCount(std::string_view s);

}  // namespace textproc
