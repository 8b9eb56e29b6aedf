// The table of every command, the dispatch of a typed line, and the
// console's own commands (help, log, quit and exit).
#include "commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "format.h"
#include "process/format.h"

namespace devbridge {
namespace {

constexpr std::string_view blanks = " \t";

// Cuts leading and trailing spaces and tabs, and an all-blank line gives an empty view; e.g. "  ls
// -r " becomes "ls -r".
std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Looks for an exact name match over allCommands(), and gives nullptr when none matches.
const command* commandNamed(std::string_view name) {
  const auto& all = allCommands();
  const auto c = std::find_if(all.begin(), all.end(), [&](const command& x) { return x.name == name; });
  return c == all.end() ? nullptr : &*c;
}

// "help NAME": the usage, the summary and the details.
outcome helpOn(session& s, std::string_view name) {
  const auto* c = commandNamed(name);
  if (!c) {
    s.out.note(fmt::format("no command {}; \"help\" lists the commands", process::quote(name)));
    return outcome::failed;
  }
  s.out.line(fmt::format("usage: {}", c->usage));
  s.out.line(fmt::format("  {}", c->summary));
  // Prints details one line at a time: each step takes up to the next line feed and drops it, so a
  // final feed leaves nothing and a missing one still prints the last piece.
  for (std::string_view rest = c->details; !rest.empty();) {
    const auto feed = std::min(rest.find('\n'), rest.size());
    s.out.line(fmt::format("  {}", rest.substr(0, feed)));
    rest.remove_prefix(std::min(feed + 1, rest.size()));
  }
  return outcome::ok;
}

outcome help(session& s, std::string_view rest) {
  const auto w = words(s, rest, 0, 1);
  if (!w) return outcome::usage;
  if (!w->empty()) return helpOn(s, (*w)[0]);
  // A usage longer than this stands on a line of its own, its summary below.
  constexpr std::size_t widest = 26;
  std::size_t width = 0;
  // The summary column starts after the widest usage that fits in 26 characters; e.g. usages of 9,
  // 20 and 30 characters give width 20, and the 30-character one goes on its own line.
  for (const auto& c : allCommands())
    if (c.usage.size() <= widest) width = std::max(width, c.usage.size());
  for (const auto& c : allCommands()) {
    if (c.usage.size() > width) {
      s.out.line(c.usage);
      s.out.line(fmt::format("{:<{}}  {}", "", width, c.summary));
    } else {
      s.out.line(fmt::format("{:<{}}  {}", c.usage, width, c.summary));
    }
  }
  s.out.line("Paths are relative to the shared folder. A terminal command works on the shell NAME, \"shell\"");
  s.out.line("when -t is not given. \"help CMD\" tells more of CMD; Tab completes commands, options and paths.");
  return outcome::ok;
}

outcome log(session& s, std::string_view rest) {
  const auto w = words(s, rest, 0, 1);
  if (!w || (!w->empty() && (*w)[0] != "all")) return outcome::usage;
  const auto text = s.bridge.log();
  // Without arguments, only bytes added since the last "log" are shown, while "all" starts at 0;
  // min keeps the offset within the text.
  const std::size_t from = w->empty() ? std::min(s.logShown, text.size()) : 0;
  // The mark moves to the end even after "all", so a later plain "log" shows only what comes next.
  s.logShown = text.size();
  // The note goes only to a terminal, so piped output carries nothing but log text.
  if (from == text.size() && s.out.terminal()) s.out.line("(no new log lines)");
  s.out.data(std::string_view(text).substr(from));
  return outcome::ok;
}

outcome quit(session& s, std::string_view rest) {
  if (!words(s, rest, 0, 0)) return outcome::usage;
  s.quit = true;
  return outcome::ok;
}

// These follow the file and terminal commands in help's listing, in this order; exit reuses quit's
// function.
constexpr command table[] = {
    {"log", "log [all]", "show the sidecar's log lines not shown yet, or all of them",
     "The sidecar writes its log to standard error, which devbridge keeps, and to a file in its log\n"
     "folder (named at the start). The folder is a temporary one unless --log-dir names it; it is kept,\n"
     "and named again, when the session ends with a failure of the sidecar, or with --keep-logs.\n",
     log},
    {"help", "help [CMD]", "list the commands, or tell more of CMD", "", help},
    {"quit", "quit", "stop the sidecar and leave (Ctrl-D and exit do the same)",
     "The sidecar is stopped in order: SIGTERM, then a wait for it to end. Ctrl-C at the prompt\n"
     "only clears the line.\n",
     quit},
    {"exit", "exit", "the same as quit", "", quit},
};

}  // namespace

std::span<const command> consoleCommands() { return table; }

const std::vector<command>& allCommands() {
  // Built once, on first use, by joining the three groups in listing order.
  static const auto all = [] {
    std::vector<command> v;
    for (auto group : {fileCommands(), terminalCommands(), consoleCommands()})
      v.insert(v.end(), group.begin(), group.end());
    return v;
  }();
  return all;
}

std::optional<sandbox::v1::Response> session::call(sandbox::v1::Request request) {
  // A fresh id replaces any the caller set, so the reply is matched by it.
  const auto id = nextId();
  request.set_id(id);
  if (!bridge.send(request)) {
    out.note("not connected to the sidecar");
    return std::nullopt;
  }
  // waitSidecarExit with a zero time-out only checks: it returns a status when the sidecar has
  // already ended.
  auto reply = bridge.awaitResponse(id, replyTimeout);
  // A stop or a sidecar that has ended cuts the wait short; both are told elsewhere.
  if (!reply && !stop.stopRequested() && !bridge.waitSidecarExit(std::chrono::milliseconds(0)))
    out.note(fmt::format("no reply to request {} within {}", id, process::formatDuration(replyTimeout)));
  return reply;
}

std::optional<std::vector<std::string>> words(session& s, std::string_view rest, std::size_t min, std::size_t max) {
  auto split = splitWords(rest);
  if (!split.error.empty()) {
    s.out.note(split.error);
    return std::nullopt;
  }
  // Example: help takes 0 to 1 words, so "help ls cat" gives nothing and help returns usage.
  if (split.words.size() < min || split.words.size() > max) return std::nullopt;
  return std::move(split.words);
}

// The name runs to the first blank or the end, and the rest is trimmed, so "cat  a.txt 10" runs
// cat with "a.txt 10". Only ok counts as success; a usage outcome also prints the usage.
bool execute(session& s, std::string_view line) {
  line = trimBlanks(line);
  // Blank and comment lines count as success, so they never fail a script.
  if (line.empty() || line[0] == '#') return true;
  const auto end = std::min(line.find_first_of(blanks), line.size());
  const auto name = line.substr(0, end);
  const auto rest = trimBlanks(line.substr(end));
  const auto* c = commandNamed(name);
  if (!c) {
    s.out.note(fmt::format("unknown command {}; \"help\" lists the commands", process::quote(name)));
    return false;
  }
  const auto result = c->run(s, rest);
  if (result == outcome::usage) s.out.note(fmt::format("usage: {}", c->usage));
  return result == outcome::ok;
}

}  // namespace devbridge
