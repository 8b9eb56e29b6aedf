#include "terminal/escape.h"

#include <utf8proc.h>

#include <optional>

#include "textproc/unicode.h"

namespace terminal {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of exactly n hexadecimal digits at s[i], or -1.
std::int64_t hexDigits(std::string_view s, std::size_t i, std::size_t n) {
  if (s.size() - i < n) return -1;
  std::int64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int d = hexValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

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
      const auto d = textproc::decodeRune(s, i);
      if (d.rune == textproc::replacementChar && d.width == 1)
        textproc::appendRune(out, textproc::replacementChar);
      else
        out.append(s.substr(i, d.width));
      i += d.width;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        const auto v = hexDigits(s, i, 2);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        const auto v = hexDigits(s, i, n);
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        textproc::appendRune(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        if (!isOctal(e) || s.size() - i < 2 || !isOctal(s[i]) || !isOctal(s[i + 1])) return std::nullopt;
        const int v = (e - '0') * 64 + (s[i] - '0') * 8 + (s[i + 1] - '0');
        if (v > 255) return std::nullopt;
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
  const auto trimmed = textproc::trimSpace(text);
  if (trimmed.find('\\') == std::string_view::npos) return std::string(trimmed);
  if (auto decoded = unquote(trimmed)) return std::move(*decoded);
  return std::string(trimmed);
}

unsigned char controlByte(char32_t r) {
  if (r <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LL)
    r = textproc::toUpper(r);
  if (r >= U'A' && r <= U'Z') return static_cast<unsigned char>(r - 64);
  return static_cast<unsigned char>(r & 0xFF);
}

}  // namespace terminal
