/*
 * Turns typed command lines into the fields of a terminal request, and the text of replies into
 * what a person reads. parseTerminalArgs walks the leading option words with takeWord, filling a
 * terminalArgs whose error field ends the walk. clipLine feeds a line through
 * textproc::scanTerminalOutput into lineClipper, which counts display columns and keeps escape
 * sequences whole. The other functions are small formatters for results, key requests, hints and
 * durations, and no function keeps state between calls.
 */
#include "terminal_format.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "format.h"
#include "terminal/response.h"
#include "textproc/escape.h"
#include "textproc/filters.h"
#include "textproc/prompt.h"
#include "unicode/unicode.h"

namespace devbridge {
namespace {

constexpr std::string_view blanks = " \t";

// Gives the first non-blank at or after pos; when only blanks remain, find_first_not_of returns
// npos and min clamps it to line.size().
std::size_t skipBlanks(std::string_view line, std::size_t pos) {
  return std::min(line.find_first_not_of(blanks, pos), line.size());
}

}  // namespace

terminalArgs parseTerminalArgs(std::string_view line, unsigned allowed) {
  terminalArgs a;
  std::size_t pos = 0;
  std::string word;
  // The next word as the option's value; false with the error set when there is none.
  const auto value = [&](std::string_view option, std::string& into) {
    // Whatever message takeWord left is replaced by one naming the option, so a "-t" with nothing
    // after it reads "option -t needs a value".
    if (!takeWord(line, pos, into, a.error)) a.error = fmt::format("option {} needs a value", option);
    return a.error.empty();
  };
  for (;;) {
    pos = skipBlanks(line, pos);
    if (pos == line.size() || line[pos] != '-') break;
    const auto start = pos;
    // The return value is not checked; a failure shows only in a.error, which the next line tests.
    takeWord(line, pos, word, a.error);
    if (!a.error.empty()) return a;
    // A lone "-" is text: pos goes back to its start so that it stays in the text, e.g. "- x"
    // gives the text "- x".
    if (word == "-") {
      pos = start;
      break;
    }
    // The blanks after "--" are skipped, so "-- -v" gives the text "-v".
    if (word == "--") {
      pos = skipBlanks(line, pos);
      break;
    }
    // An option that allowed does not include falls through to "unknown option", e.g. -d for a
    // command given only optionName.
    if (word == "-t" && (allowed & optionName)) {
      if (!value(word, a.terminal)) return a;
    } else if (word == "-d" && (allowed & optionDir)) {
      if (!value(word, a.execDir)) return a;
    } else if (word == "--max-token" && (allowed & optionBudget)) {
      std::string number;
      if (!value(word, number)) return a;
      const auto n = parseInt64(number);
      // The value must fit an int32: "3000000000" is refused, while a negative number in range
      // passes.
      if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
        a.error = fmt::format("--max-token takes a whole number, not {}", number);
        return a;
      }
      a.maxToken = static_cast<std::int32_t>(*n);
    } else if (word == "--front" && (allowed & optionBudget)) {
      a.front = true;
    } else {
      a.error = fmt::format("unknown option {}", word);
      return a;
    }
  }
  // Everything from pos on, trailing blanks and quotes included, becomes the text.
  a.text = std::string(line.substr(pos));
  return a;
}

namespace {

// Keeps the pieces of a line up to cols columns, its escape sequences
// whole; once a character would pass the last column, closes any colours
// the line opened and takes nothing more.
struct lineClipper {
  // The width limit; used counts the columns kept so far, and full, once set, makes every later
  // piece ignored.
  std::size_t cols = 0;
  std::string out;
  std::size_t used = 0;
  bool coloured = false;
  bool full = false;

  void text(char32_t rune, std::string_view bytes) {
    if (full) return;
    // A negative width from columnWidth counts as zero; e.g. with cols 10 and used 9, a two-column
    // character closes the line.
    const auto columns = static_cast<std::size_t>(std::max(0, unicode::columnWidth(rune)));
    if (used + columns > cols) {
      // The reset goes out only when some sequence was kept, so a line without escapes gets no
      // trailing reset.
      if (coloured) out.append("\x1b[0m");
      full = true;
      return;
    }
    used += columns;
    out.append(bytes);
  }
  void sequence(std::string_view seq) {
    if (full) return;
    out.append(seq);
    // Any kept sequence, colour or not, marks the line as needing the reset.
    coloured = true;
  }
  void print(std::string_view run) {
    // A printable run is taken byte by byte, each byte counted with its own value as the
    // character.
    for (std::size_t k = 0; k < run.size(); ++k) text(static_cast<unsigned char>(run[k]), run.substr(k, 1));
  }
  void character(char32_t rune, std::string_view bytes) { text(rune, bytes); }
  void control(std::string_view byte) {
    // A lone ESC takes no columns; any other control byte goes through text with its width.
    if (byte[0] == '\x1b')
      sequence(byte);
    else
      text(static_cast<unsigned char>(byte[0]), byte);
  }
  void csi(std::string_view seq, std::string_view, char) { sequence(seq); }
  void osc(std::string_view seq) { sequence(seq); }
  void escape(std::string_view seq) { sequence(seq); }
  // A CSI sequence cut short is kept to the end, as a terminal would wait for the rest.
  void cutShort(textproc::escapeKind kind, std::string_view rest) {
    // For a CSI the whole rest is kept and clipping ends; for other kinds only the first byte is
    // kept and later text is still taken.
    sequence(kind == textproc::escapeKind::csi ? rest : rest.substr(0, 1));
    if (kind == textproc::escapeKind::csi) full = true;
  }
};

}  // namespace

std::string clipLine(std::string_view line, std::size_t cols) {
  lineClipper clip;
  clip.cols = cols;
  textproc::scanTerminalOutput(line, 0, true, clip);
  return std::move(clip.out);
}

std::string plainLine(std::string_view line) { return textproc::stripANSI(line); }

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 but the line feed, and DEL, become \xNN (a tab reads "\x09"); bytes 0x80
    // and above pass unchanged.
    if ((byte < 0x20 && c != '\n') || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  return out;
}

std::string keyRequestText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Space is outside the 0x21–0x7e range, so "a b" becomes "a\x20b"; a backslash becomes "\\".
    if (c == '\\' || c == '"')
      out.append(1, '\\').append(1, c);
    else if (byte > 0x20 && byte < 0x7f)
      out += c;
    else
      out += fmt::format("\\x{:02x}", byte);
  }
  return out;
}

finishResult splitFinishResult(std::string_view result) {
  // Only the last line is read: "done\nexit code 2" gives the info "done" and the code "2"; a lone
  // "exit code 2" gives an empty info.
  const auto feed = result.rfind('\n');
  const auto last = feed == std::string_view::npos ? result : result.substr(feed + 1);
  // The prefix length is clamped, so a last line shorter than the prefix gives empty digits.
  const auto digits = last.substr(std::min(terminal::exitCodePrefix.size(), last.size()));
  if (!last.starts_with(terminal::exitCodePrefix) || digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {std::string(result), "0"};
  return {std::string(feed == std::string_view::npos ? std::string_view() : result.substr(0, feed)),
          std::string(digits)};
}

std::string errorHint(std::string_view result, std::string_view terminal) {
  // "shell" is the default name in terminalArgs, so it needs no -t.
  const auto reset = terminal == "shell" ? std::string("reset") : fmt::format("reset -t {}", terminal);
  if (result.ends_with("the shell has exited"))
    return fmt::format("hint: the shell \"{}\" has exited; \"{}\" starts a fresh one", terminal, reset);
  if (result == terminal::terminalClosedEarly)
    return fmt::format(
        "hint: the shell \"{}\" ended before the command did (it exited or was killed); \"{}\" starts "
        "a fresh one",
        terminal, reset);
  return {};
}

std::string elapsedText(std::chrono::steady_clock::duration d, bool precise) {
  using namespace std::chrono;
  // Tenths are truncated: 9.96 s gives 99 tenths, "9.9s" when precise; 125 s gives "2m05s" and
  // 3725 s gives "1h02m05s".
  const auto tenths = duration_cast<milliseconds>(d).count() / 100;
  const auto secs = tenths / 10;
  if (secs < 10 && precise) return fmt::format("{}.{}s", secs, tenths % 10);
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m{:02}s", secs / 3600, secs / 60 % 60, secs % 60);
}

// A negative pos means no prompt separator was found on the first line.
bool outputCutAtStart(std::string_view firstLine) { return textproc::findPromptSeparator(firstLine).pos < 0; }

}  // namespace devbridge
