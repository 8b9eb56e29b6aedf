#include "textproc/prompt.h"

#include <algorithm>
#include <cstring>

#include "textproc/filters.h"
#include "textproc/prompt_text.h"
#include "textproc/split.h"
#include "unicode/unicode.h"

namespace textproc {

namespace {

using detail::contains;
using detail::isBlank;
using detail::isEmptyPrompt;
using detail::occurrences;
using detail::separatorAt;
using detail::trimBlanksAndTabsRight;
using detail::trimmed;
using detail::typedAfter;

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::size_t offsetIn(const std::string& text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

// Rewrites a text in place into some of its lines, each no longer than it
// was, joined with "\n". Every byte is written at or before where it was
// read, so the lines still to be read stay intact; a text whose lines are
// all kept as they are is not moved at all.
class lineCompactor {
 public:
  explicit lineCompactor(std::string& text) : text_(text) {}
  ~lineCompactor() { text_.resize(w_); }
  lineCompactor(const lineCompactor&) = delete;
  lineCompactor& operator=(const lineCompactor&) = delete;

  // Starts a line of the result.
  void begin() {
    previous_ = w_ > 0 ? start_ : none;
    mark_ = w_;
    if (w_ > 0) text_[w_++] = '\n';
    start_ = w_;
  }
  // Takes the blanks off the end of the line before the one begun last,
  // unless that one starts with keep; before anything of the new line is in.
  void trimPrevious(char keep) {
    if (previous_ == none || text_[previous_] == keep) return;
    std::size_t end = mark_;
    while (end > previous_ + 1 && (text_[end - 1] == ' ' || text_[end - 1] == '\t')) --end;
    if (end == mark_) return;
    mark_ = end;
    text_[end] = '\n';
    w_ = start_ = end + 1;
  }
  void append(std::string_view piece) {
    // An empty piece may have no data at all (a default view), which
    // memmove must not be given even for no bytes.
    if (piece.empty()) return;
    char* to = text_.data() + w_;
    if (piece.data() != to) std::memmove(to, piece.data(), piece.size());
    w_ += piece.size();
  }
  // Makes room for one byte at the start of the line begun last, set by
  // setFirst once its pieces are in. Only for a line that comes out shorter
  // than it was read by more than a byte: then no piece is overwritten
  // before it is moved (append's memmove copes with a piece that overlaps
  // its new place).
  void reserveFirst() { ++w_; }
  void setFirst(char c) { text_[start_] = c; }
  std::string_view current() const { return std::string_view(text_).substr(start_, w_ - start_); }
  // Takes back the line begun last.
  void drop() {
    w_ = mark_;
    start_ = previous_ == none ? 0 : previous_;
  }

 private:
  static constexpr std::size_t none = std::string::npos;

  std::string& text_;
  std::size_t w_ = 0;
  std::size_t mark_ = 0;
  std::size_t start_ = 0;
  std::size_t previous_ = none;  // where the line before the one begun last starts
};

// Calls f with each line of text that holds a byte that can begin a prompt
// separator, in order, until f returns true; the other lines have no
// separator, so they are passed over with three memchr scans in all.
template <class F>
void forEachSeparatorLine(std::string_view text, F f) {
  constexpr char starts[] = {'$', '#', '%'};
  std::size_t next[3];
  const auto find = [&](char c, std::size_t from) {
    const void* hit = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  };
  for (int k = 0; k < 3; ++k) next[k] = find(starts[k], 0);
  for (std::size_t pos = 0;;) {
    std::size_t hit = std::string_view::npos;
    for (int k = 0; k < 3; ++k) {
      if (next[k] < pos) next[k] = find(starts[k], pos);
      hit = std::min(hit, next[k]);
    }
    if (hit == std::string_view::npos) return;
    const auto nl = text.rfind('\n', hit);  // the line's start is at or after pos
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t end = detail::lineEnd(text, hit);
    if (f(text.substr(begin, end - begin))) return;
    pos = end + 1;
  }
}

// What stays before the prompt on the prompt's line, of
// the text before the marker. The prompt begins with CAN (see the shells'
// settings), which a renderer that does not act on it leaves in the line:
// it goes. Output that ended without a line feed (printf 'a\nb') is text
// the shell printed its prompt right after: it becomes a line of its own,
// once, and the prompt line starts at the prompt, as a terminal would show
// it had the shell begun its prompt on a fresh line. What shows nothing
// (the colour resets zsh prints before a prompt) stays. Blanks at the end of
// the output's line show nothing either: zsh fills the rest of a partial
// line with them to move its prompt to a line of its own.
std::string_view promptLinePrefix(lineCompactor& out, std::string_view before) {
  if (!before.empty() && before.back() == cancelCharacter) before.remove_suffix(1);
  if (!detail::hasVisibleText(before)) return before;
  out.append(trimBlanksAndTabsRight(before));
  out.begin();
  return {};
}

// Removes the first marker of every line with its status and "__"; the line
// starts with promptTag instead, and a status counts only when the
// separator that ends a managed prompt has arrived after it.
void stripMarkers(std::string& text, std::string_view marker, std::string& exitCode, int& promptCount) {
  if (text.empty()) return;
  const std::string_view all(text);  // the buffer is only shrunk at the end
  occurrences markers(all, marker);
  lineCompactor out(text);
  for (const auto line : detail::lineRange(all)) {
    out.begin();
    std::size_t body = 0;  // where the line's text starts after a tag
    if (!markers.in(line)) {
      out.append(line);
    } else {
      const auto at = line.find(marker);
      out.trimPrevious(promptTag);
      // kept before the prompt on its line
      const auto prefix = promptLinePrefix(out, line.substr(0, at));
      const auto rest = line.substr(at + marker.size());
      const auto end = rest.find(promptStatusEnd);
      out.reserveFirst();
      body = 1;
      if (end == std::string_view::npos) {
        out.append(prefix);
        out.append(rest);  // no status part: only the marker goes
      } else {
        const auto statusPart = rest.substr(0, end);
        const auto status = statusPart.substr(0, statusPart.find_first_not_of("0123456789"));
        const auto after = rest.substr(end + promptStatusEnd.size());
        if (!status.empty() && contains(after, promptEnd)) {
          exitCode.assign(status);
          ++promptCount;
        }
        out.append(prefix);
        out.append(after);
      }
      out.setFirst(promptTag);
    }
    if (isBlank(out.current().substr(body))) out.drop();
  }
}

bool isPromptLine(std::string_view line) { return !line.empty() && line.front() == promptTag; }

}  // namespace

void stripShellPromptsInPlace(std::string& text, std::string_view marker, std::string& exitCode, int& promptCount) {
  stripMarkers(text, marker, exitCode, promptCount);
}

// One pass finds the same separator as searching for each of the three:
// no two of them can start at the same byte.
promptSeparator findPromptSeparator(std::string_view line) {
  for (std::size_t i = line.size(); i >= 2; --i) {
    if (line[i - 1] != ' ') continue;
    if (const auto sep = separatorAt(line[i - 2]); !sep.empty()) return {static_cast<std::ptrdiff_t>(i - 2), sep};
  }
  return {};
}

promptSeparator findFirstPromptSeparator(std::string_view line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i + 1] != ' ') continue;
    if (const auto sep = separatorAt(line[i]); !sep.empty()) return {static_cast<std::ptrdiff_t>(i), sep};
  }
  return {};
}

bool looksLikePromptCommand(std::string_view line, std::string_view command, std::string_view actualCommand) {
  const auto sep = findPromptSeparator(line);
  if (sep.pos < 0) return false;
  const auto after = unicode::trimSpace(typedAfter(line, sep));
  if (after.empty()) return false;
  if (!command.empty() && contains(after, command)) return true;
  if (!actualCommand.empty() && contains(after, actualCommand)) return true;
  // The echo of a command line prefixed with a change of directory.
  return contains(after, "cd ") && contains(after, "&&");
}

void stripInjectedEchoInPlace(std::string& text, std::string_view command, std::string_view actualCommand) {
  if (text.empty()) return;
  const std::string_view all(text);
  bool hasPromptWithCommand = false;
  forEachSeparatorLine(all, [&](std::string_view line) {
    return hasPromptWithCommand = isPromptLine(line) && looksLikePromptCommand(line, command, actualCommand);
  });
  // The probe the shell start-up of some hosts types to learn the directory.
  occurrences probes(all, "Write-Output");
  lineCompactor out(text);
  for (const auto line : detail::lineRange(all)) {
    const auto bare = trimmed(line);
    if (bare.empty()) continue;
    if (probes.in(line) && contains(line, "Get-Location")) continue;
    if (hasPromptWithCommand && (bare == actualCommand || bare == command)) continue;
    out.begin();
    out.append(line);
  }
}

void rewritePromptLineInPlace(std::string& text, std::string_view command, std::string_view actualCommand) {
  if (text.empty() || command.empty()) return;
  std::size_t typed = std::string::npos;  // where the text typed at the prompt starts
  std::size_t end = 0;                    // and where its line ends
  forEachSeparatorLine(text, [&](std::string_view line) {
    if (!isPromptLine(line)) return false;
    const auto sep = findPromptSeparator(line);
    if (sep.pos < 0 || isBlank(typedAfter(line, sep))) return false;
    if (!looksLikePromptCommand(line, command, actualCommand)) return false;
    typed = offsetIn(text, line) + static_cast<std::size_t>(sep.pos) + sep.sep.size();
    end = offsetIn(text, line) + line.size();
    return true;
  });
  if (typed != std::string::npos) text.replace(typed, end - typed, command);
}

void prependPromptToCommandInPlace(std::string& text, std::string_view command, std::string_view actualCommand) {
  if (text.empty() || command.empty()) return;
  std::string_view first;
  bool found = false;
  for (const auto line : detail::lineRange(text)) {
    if (!isBlank(line)) {
      first = line;
      found = true;
      break;
    }
  }
  // A first line that is a prompt already needs none.
  if (!found) return;
  if (isPromptLine(first)) return;
  const auto echoed = unicode::trimSpace(first);
  if (echoed != command && echoed != actualCommand) return;
  // The lines after the first, from the last backwards.
  const std::string_view all(text);
  const std::size_t firstEnd = offsetIn(text, first) + first.size();
  for (std::size_t end = all.size(); end > firstEnd;) {
    const std::size_t nl = all.rfind('\n', end - 1);  // never before firstEnd: that is a "\n"
    const auto line = all.substr(nl + 1, end - nl - 1);
    end = nl;
    if (!isPromptLine(line) || !isEmptyPrompt(line)) continue;
    std::string prompted;
    prompted.append(trimBlanksAndTabsRight(line)).append(" ").append(command);
    text.replace(offsetIn(text, first), first.size(), prompted);
    return;
  }
}

void colorizePromptsInPlace(std::string& text, std::string& scratch) {
  const std::string_view all(text);
  std::size_t at = all.find(promptTag);  // tags stand only at the start of a line
  if (at == std::string_view::npos) return;
  scratch.clear();
  scratch.reserve(all.size() + all.size() / 8);
  std::size_t copied = 0;
  std::string stripped;
  for (; at != std::string_view::npos; at = all.find(promptTag, at + 1)) {
    const auto line = all.substr(at + 1, detail::lineEnd(all, at) - at - 1);
    scratch.append(all.substr(copied, at - copied));
    copied = at + 1 + line.size();
    if (!detail::appendColouredPrompt(line, scratch, stripped)) scratch.append(line);
  }
  scratch.append(all.substr(copied));
  text.swap(scratch);
}

bool looksLikePromptPath(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '~' || s[0] == '/') return true;
  return s.size() >= 2 && s[1] == ':' && isASCIILetter(s[0]);
}

}  // namespace textproc
