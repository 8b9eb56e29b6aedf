/*
 * Formats durations and quoted text for log lines. formatDuration works on the magnitude as an
 * unsigned count, picks the unit from its size, and lets appendFraction write the decimals below
 * that unit before the whole part is put in front. quote decodes one rune at a time and escapes as
 * it goes, using appendHex for byte and code point escapes. logText cuts at a rune boundary and
 * then quotes.
 */
#include "process/format.h"

#include <cstdint>

#include "unicode/unicode.h"

namespace process {
namespace {

// Writes v / 10^prec as ".ddd" with trailing zeros (and a bare point) left
// out, and returns v / 10^prec.
std::uint64_t appendFraction(std::string& tail, std::uint64_t v, int prec) {
  // Digits come lowest first; print turns on at the first non-zero one, so trailing zeros are
  // skipped and each later digit is put in front.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  auto u = static_cast<std::uint64_t>(d.count());
  // Negation in unsigned arithmetic, so the most negative count still yields its magnitude without
  // overflow.
  if (negative) u = ~u + 1;
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    std::string unit;
    int prec = 0;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      unit = "\u00b5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    out = unit;
    // Example: 2500 ns takes the µs branch with prec 3; the fraction ".5" is written and u becomes
    // 2, giving "2.5µs".
    u = appendFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = appendFraction(out, u, 9);
    // Example: 7205.25 s writes ".25", then 7205 % 60 = 5 seconds, 120 % 60 = 0 minutes and 2
    // hours: "2h0m5.25s".
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, width] = unicode::decodeRune(s, i);
    // A replacement character of width 1 marks a byte that does not decode; a U+FFFD present in
    // the text decodes with width 3 and takes the switch below.
    if (width == 1 && r == unicode::replacementChar) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += width;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (unicode::isPrintable(r)) {
          // Printable runes are copied as their own bytes, not re-encoded.
          out.append(s.substr(i, width));
        } else if (r < U' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string logText(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return quote(s);
  std::size_t cut = 0;
  while (cut < s.size()) {
    const auto width = unicode::decodeRune(s, cut).width;
    // Stops before a rune that would cross maxBytes, so a multi-byte character is never split; 70
    // ASCII bytes with maxBytes 64 give the first 64 quoted, then "+6 bytes".
    if (cut + width > maxBytes) break;
    cut += width;
  }
  return quote(s.substr(0, cut)) + "+" + std::to_string(s.size() - cut) + " bytes";
}

}  // namespace process
