#include "textproc/guard.h"

#include <array>

#include "unicode/unicode.h"

namespace textproc {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <std::size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (const auto part : parts)
    if (contains(s, part)) return true;
  return false;
}

commandSafety blocked(std::string reason) { return {false, std::move(reason)}; }

// The terminal name as a file-name part: ASCII letters, digits, "-" and "_"
// stay, every other character (whatever its length in bytes) becomes "_".
std::string safeFileNamePart(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto d = unicode::decodeRune(name, i);
    const char32_t r = d.rune;
    const bool keep =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    out.push_back(keep ? static_cast<char>(r) : '_');
    i += d.width;
  }
  return out;
}

// The characters that make the shell read a path other than as one plain word.
bool needsShellQuoting(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '`':
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '$':
    case '\\':
    case '"':
    case '\'':
    case '*':
    case '?':
    case '#':
    case '!':
      return true;
    default:
      return false;
  }
}

}  // namespace

// All the special characters are ASCII, and no byte of a multi-byte UTF-8
// character is ASCII, so a byte-wise look is the same as a character-wise one.
std::string shellEscapePath(std::string_view path) {
  bool quote = false;
  for (const char c : path) quote = quote || needsShellQuoting(c);
  if (!quote) return std::string(path);
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('\'');
  for (const char c : path) {
    // A single quote cannot appear inside single quotes: close them, write
    // it inside double quotes and open them again.
    if (c == '\'')
      out.append("'\"'\"'");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shellEscape(std::string_view path) { return shellEscapePath(path); }

namespace {

// text in single quotes for the shell, each line end made "\n": inside single
// quotes every byte is itself, and a single quote is written as '\''.
std::string singleQuotedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += '\n';
    } else if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string commandUnit(std::string_view command) {
  if (command.find_first_of("\r\n") == std::string_view::npos) return std::string(command);
  std::string_view unit = command;
  std::string_view background;
  const auto end = command.find_last_not_of(" \t");
  if (end != std::string_view::npos && command[end] == '&' && !command.substr(0, end + 1).ends_with("&&")) {
    unit = command.substr(0, end);
    background = " &";
  }
  return "eval " + singleQuotedLines(unit) + std::string(background);
}

bool needsCommandFile(std::string_view line) {
  if (line.size() > maxTypedCommand) return true;
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::string sourceCommandFile(std::string_view path, std::string_view shellType) {
  const auto quoted = shellEscapePath(path);
  if (shellType == "bash" || shellType == "zsh") return "eval \"$(<" + quoted + ")\"";
  return "eval \"$(cat " + quoted + ")\"";
}

commandSafety validateCommandSafety(std::string_view command) {
  const auto typed = unicode::trimSpace(command);
  if (typed.empty()) return {};
  const std::string lower = unicode::toLower(typed);

  static constexpr std::array<std::string_view, 2> forkBombs = {":(){ :|:& };:", ":(){ :|:&};:"};
  if (containsAny(typed, forkBombs)) return blocked("blocked: fork bomb detected");

  static constexpr std::array<std::string_view, 4> rootDeletions = {"rm -rf /", "rm -Rf /", "rm -fr /", "rm -fR /"};
  for (const auto pattern : rootDeletions) {
    // The patterns hold nothing that needs an escape inside double quotes.
    if (contains(typed, pattern))
      return blocked("blocked: potentially destructive command (contains \"" + std::string(pattern) + "\")");
  }

  static constexpr std::array<std::string_view, 2> homeDeletions = {"rm -rf ~", "rm -rf $home"};
  if (containsAny(lower, homeDeletions)) return blocked("blocked: recursive deletion of home directory");

  if (contains(lower, "dd ") && contains(lower, "of=/dev/")) return blocked("blocked: raw disk write detected");

  static constexpr std::array<std::string_view, 3> deviceFiles = {"/dev/sd", "/dev/nvme", "/dev/disk"};
  if (contains(lower, "mkfs") && containsAny(lower, deviceFiles))
    return blocked("blocked: filesystem format on device detected");

  static constexpr std::array<std::string_view, 4> deviceNames = {"sda", "sdb", "nvme", "vda"};
  if ((contains(lower, "mkfs") || contains(lower, "fsck")) && containsAny(lower, deviceNames))
    return blocked("blocked: dangerous filesystem operation on real device");

  return {};
}

backgroundPlan planBackgroundCommand(std::string_view command, std::string_view terminalName, std::int64_t unixMillis) {
  backgroundPlan plan{false, std::string(command), {}};
  const auto end = command.find_last_not_of(" \t");
  if (end == std::string_view::npos) return plan;
  const auto line = command.substr(0, end + 1);
  if (line.back() != '&' || line.ends_with("&&")) return plan;
  const auto base = unicode::trimSpace(line.substr(0, line.size() - 1));
  if (base.empty()) return plan;  // a lone "&"

  plan.rewritten = true;
  plan.logPath = "/tmp/terminal-bg-" + safeFileNamePart(terminalName) + "-" + std::to_string(unixMillis) + ".log";
  plan.command = formatBackgroundCommand(plan.logPath, base) + " echo \"[backgrounded] log:" + plan.logPath + "\"";
  return plan;
}

std::string formatBackgroundCommand(std::string_view logPath, std::string_view command) {
  std::string out;
  out.reserve(command.size() + logPath.size() + 32);
  out.append("(").append(command).append(") > ").append(logPath).append(" 2>&1 < /dev/null &");
  return out;
}

}  // namespace textproc
