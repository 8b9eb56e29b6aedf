#include "textproc/escape.h"

#include <cstring>

namespace textproc {

namespace {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char bel = 0x07;

bool isIntermediate(unsigned char b) { return b >= 0x20 && b <= 0x2f; }
bool isEscapeFinal(unsigned char b) { return b >= 0x30 && b <= 0x7e; }

// The end of an operating-system command (withBell) or of another control
// string whose text starts at from: after the first ST (ESC "\"), BEL for a
// command, or CAN or SUB, which cancel it; or the end of the text.
escapeSequence stringEnd(std::string_view text, std::size_t from, escapeKind kind, bool withBell) {
  for (std::size_t j = from; j < text.size(); ++j) {
    const auto b = static_cast<unsigned char>(text[j]);
    if (b >= 0x20) continue;  // most of a string's bytes
    if (isCancel(b) || (b == bel && withBell)) return {kind, j + 1, true};
    if (b == esc && j + 1 < text.size() && text[j + 1] == '\\') return {kind, j + 2, true};
  }
  return {kind, text.size(), false};
}

}  // namespace

// Whether the bytes from i to the end of text are the start of a valid
// UTF-8 character that the end of the text cuts short.
bool detail::isCutUTF8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  if (lead >= 0xc2 && lead <= 0xdf)
    len = 2;
  else if (lead >= 0xe0 && lead <= 0xef)
    len = 3;
  else if (lead >= 0xf0 && lead <= 0xf4)
    len = 4;
  if (len == 0 || i + len <= text.size()) return false;
  for (std::size_t k = i + 1; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    unsigned char lo = 0x80, hi = 0xbf;
    if (k == i + 1) {  // the second byte rules out overlong forms, surrogates and values past U+10FFFF
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    }
    if (b < lo || b > hi) return false;
  }
  return true;
}

escapeSequence scanEscape(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  if (at + 1 >= n) return {escapeKind::escape, n, false};
  const auto second = static_cast<unsigned char>(text[at + 1]);
  switch (second) {
    case '[': {
      std::size_t f = at + 2;
      while (f < n && !isCSIFinal(static_cast<unsigned char>(text[f])) &&
             !isCancel(static_cast<unsigned char>(text[f])))
        ++f;
      if (f == n) return {escapeKind::csi, n, false};
      return {escapeKind::csi, f + 1, true};
    }
    case ']':
      return stringEnd(text, at + 2, escapeKind::osc, true);
    case 'P':
    case 'X':
    case '^':
    case '_':
      return stringEnd(text, at + 2, escapeKind::string, false);
    default:
      break;
  }
  std::size_t f = at + 1;
  while (f < n && isIntermediate(static_cast<unsigned char>(text[f]))) ++f;
  if (f == n) return {escapeKind::escape, n, false};
  const auto last = static_cast<unsigned char>(text[f]);
  if (!isEscapeFinal(last) && !isCancel(last)) return {escapeKind::none, at + 1, true};
  return {escapeKind::escape, f + 1, true};
}

}  // namespace textproc
