// The prompt, guard and line functions on arbitrary text. The input is split
// at the first two NUL bytes into the text, the command and the command line
// actually run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "prompt_copies.h"
#include "textproc/textproc.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view nextField(std::string_view& rest) {
  const auto nul = rest.find('\0');
  const auto field = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  return field;
}

// trimSpace looks for trailing white space backwards; this is the plain
// forward definition it must agree with.
std::string_view trimForwards(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = unicode::decodeRune(s, i);
    if (!unicode::isSpace(d.rune)) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

void checkSeparators(std::string_view line) {
  const auto last = textproc::findPromptSeparator(line);
  const auto first = textproc::findFirstPromptSeparator(line);
  check((last.pos < 0) == (first.pos < 0));
  if (last.pos < 0) return;
  check(line.substr(static_cast<std::size_t>(last.pos), 2) == last.sep);
  check(line.substr(static_cast<std::size_t>(first.pos), 2) == first.sep);
  for (const std::string_view sep : {"$ ", "# ", "% "}) {
    const auto r = line.rfind(sep);
    check(r == std::string_view::npos || static_cast<std::ptrdiff_t>(r) <= last.pos);
    const auto f = line.find(sep);
    check(f == std::string_view::npos || static_cast<std::ptrdiff_t>(f) >= first.pos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto text = nextField(rest);
  const auto command = nextField(rest);
  const auto actual = nextField(rest);

  check(unicode::trimSpace(text) == trimForwards(text));
  checkSeparators(text);
  checkSeparators(command);

  // The steps the sidecar runs on a command's output, for a shell whose
  // marker is the fixed one.
  const auto scan = textproc::stripShellPrompts(text, textproc::promptMarker, "", 0);
  check(scan.promptCount >= 0 && scan.text.size() <= text.size());
  // No line is empty. (Output before a prompt on its line stays a line of
  // its own when it holds any byte that shows; white space beyond ASCII
  // counts as such, so a line may be blank, though never empty.)
  for (const auto& line : textproc::splitOutputLines(scan.text)) check(!line.empty());

  auto tidy = textproc::stripInjectedEcho(scan.text, command, actual);
  tidy = textproc::rewritePromptLine(tidy, command, actual);
  tidy = textproc::prependPromptToCommand(tidy, command, actual);
  tidy = textproc::colorizePrompts(tidy);

  const auto lines = textproc::splitOutputLines(tidy);
  const std::int32_t budget = static_cast<std::int32_t>(command.size() % 64);
  for (const std::string_view from : {"front", ""}) {
    const auto kept = textproc::truncateLines(lines, budget, from);
    check(kept.size() <= lines.size());
    std::int64_t total = 0;
    for (const auto& line : kept) total += textproc::estimateTokens(line);
    check(budget <= 0 || total <= budget);
  }

  const auto safety = textproc::validateCommandSafety(command);
  check(safety.safe == safety.reason.empty());
  const auto plan = textproc::planBackgroundCommand(command, actual, 1700000000000);
  check(plan.rewritten != plan.logPath.empty());
  check(plan.logPath.find_first_not_of("/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
        std::string::npos);
  const auto quoted = textproc::shellEscapePath(command);
  check(quoted == command || (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\''));
  return 0;
}
