/*
 * UTF-8 decoding, encoding, validation and repair, white-space trimming, case mapping, counting
 * and classification of code points, built on utf8proc with fast paths for ASCII. decodeRune is
 * the shared step: it gives one code point and its byte length, and an invalid byte gives
 * replacementChar with length 1, so every loop that walks with it advances at least one byte.
 * toValidUTF8, toLower and runeCount walk forwards with it; trimSpace decodes forwards from the
 * start and, from the end, looks back for a lead byte.
 */
#include "unicode/unicode.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace unicode {

// Needs pos < s.size(). A truncated or malformed sequence yields replacementChar with width 1,
// while a well-formed U+FFFD yields width 3; callers tell the two apart by the width.
decodedRune decodeRune(std::string_view s, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) return {byte, 1};
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {replacementChar, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Surrogates and values above 0x10FFFF become replacementChar, so the four-byte buffer always
  // holds the encoding.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) r = replacementChar;
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while they are ASCII, as nearly all command
    // output is: the whole rendering of a run is checked after every batch.
    if (s.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, sizeof word);
      // A word with no top bit set in any of its bytes is eight ASCII bytes, whatever the byte
      // order.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decodeRune(s, i);
    // Only an invalid byte has replacementChar with width 1, so each bad byte becomes one U+FFFD
    // and every valid sequence, a real U+FFFD included, is copied unchanged.
    if (d.rune == replacementChar && d.width == 1)
      appendRune(out, replacementChar);
    else
      out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

bool isASCIISpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0d); }

bool isContinuationByte(unsigned char b) { return (b & 0xc0) == 0x80; }

// The white space that ends s[0, end) decoded forwards, as bytes: 0 when the
// last code point is not white space. Forward decoding always lands on the
// lead byte of a valid sequence at the end (an invalid byte advances by one,
// and a valid sequence never swallows a lead byte), so it is enough to look
// back for that lead byte.
std::size_t spaceWidthBefore(std::string_view s, std::size_t end) {
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return isASCIISpace(last) ? 1 : 0;
  std::size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && isContinuationByte(static_cast<unsigned char>(s[lead]))) --lead;
  const auto d = decodeRune(s, lead);
  // The sequence must end exactly at end and span more than one byte: for "\xE3\x80\x80" (U+3000)
  // it gives 3, while a stray continuation byte gives 0 and stops the trimming.
  return lead + d.width == end && d.width > 1 && isSpace(d.rune) ? d.width : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto b = static_cast<unsigned char>(s[begin]);
    if (b < 0x80) {
      if (!isASCIISpace(b)) break;
      ++begin;
      continue;
    }
    const auto d = decodeRune(s, begin);
    if (!isSpace(d.rune)) break;
    begin += d.width;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t width = spaceWidthBefore(s, end);
    if (width == 0) break;
    end -= width;
  }
  return s.substr(begin, end - begin);
}

char32_t toLower(char32_t r) {
  // ASCII maps by offset: 'A' (65) + 32 gives 'a' (97).
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decodeRune(s, i);
    // Unlike toValidUTF8, an invalid byte is kept as it is rather than replaced; an ASCII byte
    // never takes this branch.
    if (d.rune == replacementChar && d.width == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      out.push_back(s[i]);  // not UTF-8: keep the byte as it is
    else
      appendRune(out, toLower(d.rune));
    i += d.width;
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // Each invalid byte counts as one code point.
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).width;
  return n;
}

bool isLowercaseLetter(char32_t r) {
  // Values past the Unicode range are rejected before they reach utf8proc.
  return r <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LL;
}

bool isPrintable(char32_t r) {
  // The plain space is printable, though other Zs separators such as U+00A0 are not.
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

int columnWidth(char32_t r) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r)); }

}  // namespace unicode
