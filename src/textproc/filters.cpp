// The two byte-wise escape-sequence filters. Both look only at ASCII bytes,
// so they never split a UTF-8 sequence and need no decoding.
#include "textproc/screen.h"

#include <cstring>

namespace textproc {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

bool isCSIFinal(char c) { return c >= 0x40 && c <= 0x7e; }

}  // namespace

std::string filterTerminalOutput(std::string_view text) {
  std::string out;
  if (filterTerminalOutput(text, out).data() == text.data()) out.assign(text);
  return out;
}

std::string_view filterTerminalOutput(std::string_view text, std::string& scratch) {
  std::size_t i = 0;
  for (;;) {  // most output holds no operating-system command at all
    if (i >= text.size()) return text;
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, esc, text.size() - i));
    if (hit == nullptr) return text;
    i = static_cast<std::size_t>(hit - text.data()) + 1;
    if (i < text.size() && text[i] == ']') break;
  }
  scratch.clear();
  scratch.reserve(text.size());
  i = 0;
  while (i < text.size()) {
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + i, esc, text.size() - i));
    const std::size_t at = hit ? static_cast<std::size_t>(hit - text.data()) : text.size();
    scratch.append(text.substr(i, at - i));
    if (at == text.size()) break;
    if (at + 1 >= text.size() || text[at + 1] != ']') {
      scratch.push_back(esc);
      i = at + 1;
      continue;
    }
    // An operating-system command (a window title, for instance) ends at BEL
    // or at ESC "\"; without either it runs to the end of the text.
    std::size_t j = at + 2;
    while (j < text.size() && text[j] != bel && !(text[j] == esc && j + 1 < text.size() && text[j + 1] == '\\'))
      ++j;
    if (j == text.size()) break;
    i = j + (text[j] == bel ? 1 : 2);
  }
  return scratch;
}

std::string stripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto* hit = static_cast<const char*>(std::memchr(s.data() + i, esc, s.size() - i));
    const std::size_t at = hit ? static_cast<std::size_t>(hit - s.data()) : s.size();
    out.append(s.substr(i, at - i));
    if (at == s.size()) break;
    if (at + 1 >= s.size() || s[at + 1] != '[') {
      out.push_back(esc);
      i = at + 1;
      continue;
    }
    std::size_t j = at + 2;
    while (j < s.size() && !isCSIFinal(s[j])) ++j;
    if (j == s.size()) break;
    i = j + 1;
  }
  return out;
}

}  // namespace textproc
