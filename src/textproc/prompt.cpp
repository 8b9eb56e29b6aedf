#include "textproc/prompt.h"

#include <algorithm>

#include "textproc/screen.h"
#include "textproc/split.h"
#include "textproc/unicode.h"

namespace textproc {

namespace {

// The separator that starts with c, if any: "$ ", "# " or "% ".
std::string_view separatorAt(char c) {
  switch (c) {
    case '$': return "$ ";
    case '#': return "# ";
    case '%': return "% ";
    default: return {};
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// What was typed at a prompt: the text after its separator.
std::string_view typedAfter(std::string_view line, const promptSeparator& sep) {
  return line.substr(static_cast<std::size_t>(sep.pos) + sep.sep.size());
}

// A prompt with nothing but white space typed after it.
bool isEmptyPrompt(std::string_view line) {
  const auto sep = findPromptSeparator(line);
  return sep.pos >= 0 && isBlank(typedAfter(line, sep));
}

std::string_view trimBlanksAndTabsRight(std::string_view s) {
  const auto end = s.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

promptScan stripPromptFromText(std::string_view text, std::string exitCode, int promptCount) {
  promptScan scan{std::string(), std::move(exitCode), promptCount};
  if (text.empty()) return scan;
  std::string& out = scan.text;
  out.reserve(text.size());
  for (const auto line : detail::splitLines(text)) {
    // Every line kept is non-blank, so a non-empty out holds a kept line.
    const std::size_t mark = out.size();
    if (mark > 0) out.push_back('\n');
    const std::size_t start = out.size();
    const auto at = line.find(promptMarker);
    if (at == std::string_view::npos) {
      out.append(line);
    } else {
      const auto rest = line.substr(at + promptMarker.size());
      const auto end = rest.find("__");
      out.append(line.substr(0, at));
      if (end == std::string_view::npos) {
        out.append(rest);  // no status part: only the marker goes
      } else {
        const auto statusPart = rest.substr(0, end);
        const auto digits = statusPart.find_first_not_of("0123456789");
        const auto status = statusPart.substr(0, digits);
        if (!status.empty()) {
          scan.exitCode.assign(status);
          ++scan.promptCount;
        }
        out.append(rest.substr(end + 2));
      }
    }
    if (isBlank(std::string_view(out).substr(start))) out.resize(mark);
  }
  return scan;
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
  const auto after = trimSpace(typedAfter(line, sep));
  if (after.empty()) return false;
  if (!command.empty() && contains(after, command)) return true;
  if (!actualCommand.empty() && contains(after, actualCommand)) return true;
  // The echo of a command line prefixed with a change of directory.
  return contains(after, "cd ") && contains(after, "&&");
}

std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty()) return {};
  const auto lines = detail::splitLines(text);
  bool hasPromptWithCommand = false;
  for (const auto line : lines) {
    if (looksLikePromptCommand(line, command, actualCommand)) {
      hasPromptWithCommand = true;
      break;
    }
  }
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (const auto line : lines) {
    const auto trimmed = trimSpace(line);
    if (trimmed.empty()) continue;
    // The probe the shell start-up of some hosts types to learn the directory.
    if (contains(trimmed, "Write-Output") && contains(trimmed, "Get-Location")) continue;
    if (hasPromptWithCommand && (trimmed == actualCommand || trimmed == command)) continue;
    kept.push_back(line);
  }
  return detail::joinLines(kept);
}

std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty() || command.empty()) return std::string(text);
  auto lines = detail::splitLines(text);
  for (auto& line : lines) {
    const auto sep = findPromptSeparator(line);
    if (sep.pos < 0 || isBlank(typedAfter(line, sep))) continue;
    if (!looksLikePromptCommand(line, command, actualCommand)) continue;
    const auto prompt = line.substr(0, static_cast<std::size_t>(sep.pos) + sep.sep.size());
    const std::size_t at = static_cast<std::size_t>(line.data() - text.data());
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, at)).append(prompt).append(command).append(text.substr(at + line.size()));
    return out;
  }
  return std::string(text);
}

std::string prependPromptToCommand(std::string_view text, std::string_view command,
                                   std::string_view actualCommand) {
  if (text.empty() || command.empty()) return std::string(text);
  auto lines = detail::splitLines(text);
  std::size_t first = 0;
  while (first < lines.size() && isBlank(lines[first])) ++first;
  if (first == lines.size()) return std::string(text);
  if (findPromptSeparator(lines[first]).pos >= 0) return std::string(text);
  const auto echoed = trimSpace(lines[first]);
  if (echoed != command && echoed != actualCommand) return std::string(text);
  for (std::size_t j = lines.size() - 1; j > first; --j) {
    if (!isEmptyPrompt(lines[j])) continue;
    std::string prompted;
    prompted.append(trimBlanksAndTabsRight(lines[j])).append(" ").append(command);
    lines[first] = prompted;
    return detail::joinLines(lines);
  }
  return std::string(text);
}

std::string colorizePrompts(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::string stripped;
  bool firstLine = true;
  for (const auto line : detail::splitLines(text)) {
    if (!firstLine) out.push_back('\n');
    firstLine = false;
    if (isBlank(line)) {
      out.append(line);
      continue;
    }
    // Removing escape sequences only removes bytes: a line without a
    // separator character has no separator once clean either.
    if (std::none_of(line.begin(), line.end(), [](char c) { return !separatorAt(c).empty(); })) {
      out.append(line);
      continue;
    }
    std::string_view clean = line;
    if (contains(line, "\x1b")) {
      stripped = stripANSI(line);
      clean = stripped;
    }
    const auto sep = findFirstPromptSeparator(clean);
    if (sep.pos < 0 || !looksLikePromptPath(trimSpace(clean.substr(0, static_cast<std::size_t>(sep.pos))))) {
      out.append(line);
      continue;
    }
    const auto split = static_cast<std::size_t>(sep.pos) + sep.sep.size();
    out.append("\x1b[32m").append(clean.substr(0, split)).append("\x1b[0m").append(clean.substr(split));
  }
  return out;
}

bool looksLikePromptPath(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '~' || s[0] == '/') return true;
  return s.size() >= 2 && s[1] == ':' && isASCIILetter(s[0]);
}

}  // namespace textproc
