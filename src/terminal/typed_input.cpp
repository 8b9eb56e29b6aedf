/*
 * Decodes typed text's escapes as a double-quoted string would, and maps letters to control bytes.
 * decodeEscaped trims the text and runs unquote only when a backslash is present. Any malformed
 * escape falls back to the trimmed text as it is.
 */
#include "terminal/typed_input.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "unicode/unicode.h"

namespace terminal {
namespace {

// The value of exactly n digits in base at s[i], or -1.
std::int64_t digitsValue(std::string_view s, std::size_t i, std::size_t n, int base) {
  // There must be n bytes left, and from_chars must use all of them: "4g" in base 16 gives -1.
  if (s.size() - i < n) return -1;
  std::uint32_t v = 0;
  const auto* end = s.data() + i + n;
  const auto [ptr, ec] = std::from_chars(s.data() + i, end, v, base);
  if (ec != std::errc() || ptr != end) return -1;
  return v;
}

// The body of a double-quoted string with its escapes decoded; nothing when
// it is not one (a bad escape, a bare quote or line feed, a final backslash).
std::optional<std::string> unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      // A byte that begins no valid UTF-8 character becomes U+FFFD. Valid characters, including an
      // encoded U+FFFD of width 3, are copied unchanged.
      const auto d = unicode::decodeRune(s, i);
      if (d.rune == unicode::replacementChar && d.width == 1)
        unicode::appendRune(out, unicode::replacementChar);
      else
        out.append(s.substr(i, d.width));
      i += d.width;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        const auto v = digitsValue(s, i, 2, 16);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        const auto v = digitsValue(s, i, n, 16);
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        unicode::appendRune(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        // Three octal digits, the escape's own letter the first.
        const auto v = digitsValue(s, i - 1, 3, 8);
        if (v < 0 || v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string decodeEscaped(std::string_view text) {
  const auto trimmed = unicode::trimSpace(text);
  if (trimmed.find('\\') == std::string_view::npos) return std::string(trimmed);
  if (auto decoded = unquote(trimmed)) return std::move(*decoded);
  return std::string(trimmed);
}

unsigned char controlByte(char32_t r) {
  // Only letters that end up in A-Z are mapped: "c" becomes "C" (67) and gives 0x03.
  if (unicode::isLowercaseLetter(r)) r = unicode::toUpper(r);
  if (r >= U'A' && r <= U'Z') return static_cast<unsigned char>(r - 64);
  return static_cast<unsigned char>(r & 0xFF);
}

}  // namespace terminal
