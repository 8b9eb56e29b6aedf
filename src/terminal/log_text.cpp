/*
 * Quotes text for a log line, keeping short text whole and otherwise cutting it at a character
 * boundary and appending how many bytes were dropped.
 */
#include "terminal/log_text.h"

#include "process/format.h"
#include "textproc/unicode.h"

namespace terminal {

std::string logText(std::string_view s) {
  if (s.size() <= maxLoggedText) return process::quote(s);
  std::size_t cut = 0;
  while (cut < s.size()) {
    const auto width = textproc::decodeRune(s, cut).width;
    // A character that would cross the 64-byte limit is left out whole, so the cut can stop short
    // of 64.
    if (cut + width > maxLoggedText) break;
    cut += width;
  }
  return process::quote(s.substr(0, cut)) + "+" + std::to_string(s.size() - cut) + " bytes";
}

}  // namespace terminal
