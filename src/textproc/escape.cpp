#include "textproc/escape.h"

#include <cstring>

namespace textproc {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

bool isIntermediate(unsigned char b) { return b >= 0x20 && b <= 0x2f; }
bool isEscapeFinal(unsigned char b) { return b >= 0x30 && b <= 0x7e; }

// The end of an operating-system command whose text starts at from: after
// the first BEL or ESC "\", or the end of the text.
escapeSequence commandEnd(std::string_view text, std::size_t from) {
  for (std::size_t j = from; j < text.size(); ++j) {
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + j, esc, text.size() - j));
    const std::size_t escAt = hit ? static_cast<std::size_t>(hit - text.data()) : text.size();
    const auto* b = static_cast<const char*>(std::memchr(text.data() + j, bel, escAt - j));
    if (b != nullptr) return {escapeKind::osc, static_cast<std::size_t>(b - text.data()) + 1, true};
    if (escAt + 1 < text.size() && text[escAt + 1] == '\\') return {escapeKind::osc, escAt + 2, true};
    j = escAt;
  }
  return {escapeKind::osc, text.size(), false};
}

}  // namespace

// Whether the bytes from i to the end of text are the start of a valid
// UTF-8 character that the end of the text cuts short.
bool detail::isCutUTF8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  if (lead >= 0xc2 && lead <= 0xdf) len = 2;
  else if (lead >= 0xe0 && lead <= 0xef) len = 3;
  else if (lead >= 0xf0 && lead <= 0xf4) len = 4;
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
      while (f < n && !isCSIFinal(static_cast<unsigned char>(text[f]))) ++f;
      if (f == n) return {escapeKind::csi, n, false};
      return {escapeKind::csi, f + 1, true};
    }
    case ']':
      return commandEnd(text, at + 2);
    default:
      break;
  }
  std::size_t f = at + 1;
  while (f < n && isIntermediate(static_cast<unsigned char>(text[f]))) ++f;
  if (f == n) return {escapeKind::escape, n, false};
  if (!isEscapeFinal(static_cast<unsigned char>(text[f]))) return {escapeKind::none, at + 1, true};
  return {escapeKind::escape, f + 1, true};
}

}  // namespace textproc
