// The one home of UTF-8 and Unicode properties in the sidecar: decoding
// with the U+FFFD rule for bad bytes, encoding, validity, the White_Space
// property, simple (one-to-one) case mapping, printability and column
// width. Nothing else calls utf8proc or encodes UTF-8 by hand.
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

namespace unicode {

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

// The length of r's UTF-8 encoding; r must be a valid scalar value.
inline std::size_t encodedLength(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

// Writes r's UTF-8 encoding at p and returns the end. r must be a valid
// scalar value: this is the renderer's path, for cells that hold nothing
// else, and checks nothing (appendRune checks).
inline char* encodeRune(char32_t r, char* p) {
  if (r < 0x80) {
    *p++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *p++ = static_cast<char>(0xc0 | (r >> 6));
    *p++ = static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    *p++ = static_cast<char>(0xe0 | (r >> 12));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *p++ = static_cast<char>(0x80 | (r & 0x3f));
  } else {
    *p++ = static_cast<char>(0xf0 | (r >> 18));
    *p++ = static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *p++ = static_cast<char>(0x80 | (r & 0x3f));
  }
  return p;
}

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

// A lower-case letter (general category Ll).
bool isLowercaseLetter(char32_t r);

// Shown as itself in a quoted log string: the space, and every code point
// outside the categories Cn, Cc, Cf, Cs, Co, Zs, Zl and Zp.
bool isPrintable(char32_t r);

// The columns a terminal gives r: 0 for combining and control characters,
// 2 for wide ones, else 1.
int columnWidth(char32_t r);

}  // namespace unicode
