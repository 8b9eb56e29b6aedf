#include "terminal_format.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

#include "format.h"
#include "textproc/filters.h"
#include "textproc/prompt.h"
#include "textproc/unicode.h"

namespace devbridge {
namespace {

constexpr std::string_view blanks = " \t";
constexpr std::string_view exitCodePrefix = "exit code ";

std::size_t skipBlanks(std::string_view line, std::size_t pos) {
  return std::min(line.find_first_not_of(blanks, pos), line.size());
}

// The length of the escape sequence at line[pos] (an ESC): a CSI sequence up
// to its final byte, otherwise ESC and the byte after it.
std::size_t escapeLength(std::string_view line, std::size_t pos) {
  if (pos + 1 >= line.size()) return 1;
  if (line[pos + 1] != '[') return 2;
  std::size_t end = pos + 2;
  while (end < line.size() && (line[end] < 0x40 || line[end] > 0x7e)) ++end;
  return std::min(end + 1, line.size()) - pos;
}

}  // namespace

terminalArgs parseTerminalArgs(std::string_view line, unsigned allowed) {
  terminalArgs a;
  std::size_t pos = 0;
  std::string word;
  // The next word as the option's value; false with the error set when there is none.
  const auto value = [&](std::string_view option, std::string& into) {
    if (!takeWord(line, pos, into, a.error)) a.error = fmt::format("option {} needs a value", option);
    return a.error.empty();
  };
  for (;;) {
    pos = skipBlanks(line, pos);
    if (pos == line.size() || line[pos] != '-') break;
    const auto start = pos;
    takeWord(line, pos, word, a.error);
    if (!a.error.empty()) return a;
    if (word == "-") {
      pos = start;
      break;
    }
    if (word == "--") {
      pos = skipBlanks(line, pos);
      break;
    }
    if (word == "-t" && (allowed & optionName)) {
      if (!value(word, a.terminal)) return a;
    } else if (word == "-d" && (allowed & optionDir)) {
      if (!value(word, a.execDir)) return a;
    } else if (word == "--max-token" && (allowed & optionBudget)) {
      std::string number;
      if (!value(word, number)) return a;
      const auto n = parseInt64(number);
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
  a.text = std::string(line.substr(pos));
  return a;
}

std::string clipLine(std::string_view line, std::size_t cols) {
  std::string out;
  std::size_t used = 0;
  bool coloured = false;
  for (std::size_t pos = 0; pos < line.size();) {
    if (line[pos] == '\x1b') {
      const auto n = escapeLength(line, pos);
      out.append(line.substr(pos, n));
      coloured = true;
      pos += n;
      continue;
    }
    const auto [rune, width] = textproc::decodeRune(line, pos);
    const auto columns = static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(rune))));
    if (used + columns > cols) {
      if (coloured) out.append("\x1b[0m");
      return out;
    }
    used += columns;
    out.append(line.substr(pos, width));
    pos += width;
  }
  return out;
}

std::string plainLine(std::string_view line) { return textproc::stripANSI(line); }

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += c;
  }
  return out;
}

finishResult splitFinishResult(std::string_view result) {
  const auto feed = result.rfind('\n');
  const auto last = feed == std::string_view::npos ? result : result.substr(feed + 1);
  const auto digits = last.substr(std::min(exitCodePrefix.size(), last.size()));
  if (!last.starts_with(exitCodePrefix) || digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {std::string(result), "0"};
  return {std::string(feed == std::string_view::npos ? std::string_view() : result.substr(0, feed)),
          std::string(digits)};
}

std::string errorHint(std::string_view result, std::string_view terminal) {
  const auto reset = terminal == "shell" ? std::string("reset") : fmt::format("reset -t {}", terminal);
  if (result.ends_with("the shell has exited"))
    return fmt::format("hint: the shell \"{}\" has exited; \"{}\" starts a fresh one", terminal, reset);
  if (result == "terminal closed before command finished")
    return fmt::format("hint: the shell \"{}\" ended before the command did (it exited or was killed); \"{}\" starts "
                       "a fresh one",
                       terminal, reset);
  return {};
}

std::string elapsedText(std::chrono::steady_clock::duration d, bool precise) {
  using namespace std::chrono;
  const auto tenths = duration_cast<milliseconds>(d).count() / 100;
  const auto secs = tenths / 10;
  if (secs < 10 && precise) return fmt::format("{}.{}s", secs, tenths % 10);
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m{:02}s", secs / 3600, secs / 60 % 60, secs % 60);
}

bool outputCutAtStart(std::string_view firstLine) { return textproc::findPromptSeparator(firstLine).pos < 0; }

}  // namespace devbridge
