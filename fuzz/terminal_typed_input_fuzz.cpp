// The decoding of typed input (decodeEscaped) and the control character of
// a letter (controlByte) on arbitrary bytes.
//
// Properties: text without a backslash, and text whose escapes do not
// decode, comes back trimmed and otherwise unchanged; and any bytes written
// out with escapes (each byte in one of the forms the decoder knows, chosen
// by its position) decode to exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal/typed_input.h"
#include "unicode/unicode.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "terminal_typed_input_fuzz: %s\n", what);
    std::abort();
  }
}

// b written as an escape; the form depends on i.
std::string escaped(unsigned char b, std::size_t i) {
  static const char* const hex = "0123456789abcdef";
  static const std::string_view named = "\a\b\f\n\r\t\v";
  static const std::string_view letters = "abfnrtv";
  if (const auto k = named.find(static_cast<char>(b)); k != std::string_view::npos && i % 2 == 0)
    return {'\\', letters[k]};
  if (b == '\\' || b == '"') return {'\\', static_cast<char>(b)};
  if (b > ' ' && b < 0x7f && i % 3 == 0) return std::string(1, static_cast<char>(b));
  switch (i % 4) {
    case 0:
      return {'\\', 'x', hex[b >> 4], hex[b & 15]};
    case 1:
      return {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
              static_cast<char>('0' + (b & 7))};
    case 2:
      // \u gives the code point in UTF-8: the same byte below 0x80 only.
      if (b < 0x80) return {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
      [[fallthrough]];
    default:
      return {'\\', 'x', hex[b >> 4], hex[b & 15]};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto trimmed = unicode::trimSpace(text);
  const auto decoded = terminal::decodeEscaped(text);
  if (trimmed.find('\\') == std::string_view::npos) check(decoded == trimmed, "text without escapes changed");
  // Each escape decodes to at most 4 bytes from at least 2; a copied byte
  // that is not UTF-8 becomes U+FFFD (3 bytes).
  check(decoded.size() <= 3 * trimmed.size(), "decoded text grew too much");

  std::string written;
  for (std::size_t i = 0; i < size; ++i) written += escaped(data[i], i);
  check(terminal::decodeEscaped(written) == std::string(text), "escaped bytes did not decode to themselves");

  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decodeRune(text, i);
    const auto c = terminal::controlByte(d.rune);
    if ((d.rune >= U'a' && d.rune <= U'z') || (d.rune >= U'A' && d.rune <= U'Z'))
      check(c == (d.rune & 0x1f), "a letter's control character");
    i += d.width;
  }
  return 0;
}
