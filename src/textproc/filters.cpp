// The two escape-sequence filters. Both walk the text sequence by sequence
// with the renderer's grammar (escape.h) and look only at ASCII bytes, so
// they never split a UTF-8 sequence and need no decoding.
#include <cstring>

#include "textproc/escape.h"
#include "textproc/filters.h"

namespace textproc {

namespace {

constexpr char esc = '\x1b';

// A sequence walked over as one piece. A CSI or escape sequence that the
// text cuts short is not one: its ESC stands alone, as the renderer prints
// it. A command without its terminator runs to the end.
bool isWhole(const escapeSequence& seq) {
  if (seq.kind == escapeKind::osc) return true;
  return seq.complete && seq.kind != escapeKind::none;
}

// Copies text to out, dropping the sequences drop picks; text holds an ESC
// at from or later, and out already holds text up to from.
template <typename Drop>
void copyWithout(std::string_view text, std::size_t from, std::string& out, Drop drop) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, esc, text.size() - i));
    const std::size_t at = hit ? static_cast<std::size_t>(hit - text.data()) : text.size();
    out.append(text.substr(i, at - i));
    if (at == text.size()) break;
    const auto seq = scanEscape(text, at);
    if (drop(seq)) {
      i = seq.end;
    } else if (isWhole(seq)) {
      out.append(text.substr(at, seq.end - at));
      i = seq.end;
    } else {
      out.push_back(esc);
      i = at + 1;
    }
  }
}

}  // namespace

std::string filterTerminalOutput(std::string_view text) {
  std::string out;
  if (filterTerminalOutput(text, out).data() == text.data()) out.assign(text);
  return out;
}

// An operating-system command (a window title, for instance) ends at BEL or
// at ESC "\"; without either it runs to the end of the text.
std::string_view filterTerminalOutput(std::string_view text, std::string& scratch) {
  const auto isOSC = [](const escapeSequence& seq) { return seq.kind == escapeKind::osc; };
  // Most output holds no operating-system command at all: look for one
  // before copying anything.
  std::size_t i = 0;
  for (;;) {
    if (i >= text.size()) return text;
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, esc, text.size() - i));
    if (hit == nullptr) return text;
    const auto at = static_cast<std::size_t>(hit - text.data());
    const auto seq = scanEscape(text, at);
    if (isOSC(seq)) {
      i = at;
      break;
    }
    i = isWhole(seq) ? seq.end : at + 1;
  }
  scratch.clear();
  scratch.reserve(text.size());
  scratch.append(text.substr(0, i));
  copyWithout(text, i, scratch, isOSC);
  return scratch;
}

// A CSI sequence without its final byte runs to the end of the text.
std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  copyWithout(s, 0, out, [](const escapeSequence& seq) { return seq.kind == escapeKind::csi; });
  return out;
}

}  // namespace textproc
