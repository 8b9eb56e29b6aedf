// Internal: the small text tests that the prompt steps share (prompt.cpp
// on the text, prompt_lines.cpp on the lines of a running command).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "textproc/filters.h"
#include "textproc/prompt.h"
#include "unicode/unicode.h"

namespace textproc::detail {

// The separator that starts with c, if any: "$ ", "# " or "% ".
inline std::string_view separatorAt(char c) {
  switch (c) {
    case '$':
      return "$ ";
    case '#':
      return "# ";
    case '%':
      return "% ";
    default:
      return {};
  }
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ASCII other than white space: a byte that trimming stops at.
inline bool isASCIIInk(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0d);
}

// unicode::trimSpace(s).empty(), at once for the usual line that starts with ink.
inline bool isBlank(std::string_view s) {
  if (!s.empty() && isASCIIInk(s.front())) return false;
  return unicode::trimSpace(s).empty();
}

// unicode::trimSpace(s), at once for the usual line that starts and ends with ink.
inline std::string_view trimmed(std::string_view s) {
  return !s.empty() && isASCIIInk(s.front()) && isASCIIInk(s.back()) ? s : unicode::trimSpace(s);
}

// What was typed at a prompt: the text after its separator.
inline std::string_view typedAfter(std::string_view line, const promptSeparator& sep) {
  return line.substr(static_cast<std::size_t>(sep.pos) + sep.sep.size());
}

// A prompt with nothing but white space typed after it.
inline bool isEmptyPrompt(std::string_view line) {
  const auto sep = findPromptSeparator(line);
  return sep.pos >= 0 && isBlank(typedAfter(line, sep));
}

inline std::string_view trimBlanksAndTabsRight(std::string_view s) {
  const auto end = s.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// Whether text shows anything once its escape sequences are gone.
inline bool hasVisibleText(std::string_view text) {
  if (text.empty()) return false;
  const auto shown = text.find('\x1b') == std::string_view::npos ? std::string(text) : stripANSI(text);
  return std::any_of(shown.begin(), shown.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
}

// Where the next occurrence of part at or after pos is, looked up again only
// once pos has passed the last one found: one pass over the text in all.
class occurrences {
 public:
  occurrences(std::string_view text, std::string_view part) : text_(text), part_(part), next_(text.find(part)) {}
  // Whether part occurs inside line, a part of the text.
  bool in(std::string_view line) {
    const auto start = static_cast<std::size_t>(line.data() - text_.data());
    if (next_ < start) next_ = text_.find(part_, start);
    return next_ != std::string_view::npos && next_ + part_.size() <= start + line.size();
  }

 private:
  std::string_view text_;
  std::string_view part_;
  std::size_t next_;
};

// A prompt line without its tag, coloured as colorizePromptsInPlace shows
// it, appended to out: the prompt (escape sequences removed) up to its
// first separator in green, then the rest. False, with nothing appended,
// when the line does not begin with a prompt path. stripped is scratch.
inline bool appendColouredPrompt(std::string_view line, std::string& out, std::string& stripped) {
  std::string_view clean = line;
  if (contains(line, "\x1b")) {
    stripped = stripANSI(line);
    clean = stripped;
  }
  const auto sep = findFirstPromptSeparator(clean);
  if (sep.pos < 0 || !looksLikePromptPath(unicode::trimSpace(clean.substr(0, static_cast<std::size_t>(sep.pos)))))
    return false;
  const auto split = static_cast<std::size_t>(sep.pos) + sep.sep.size();
  out.append("\x1b[32m").append(clean.substr(0, split)).append("\x1b[0m").append(clean.substr(split));
  return true;
}

}  // namespace textproc::detail
