// One command per terminal request, each with a fresh action id
// (terminal_requests.h); a run and its following again live in
// run_command.h. The views print the lines of their reply, text and keys
// sent the lines of theirs and the result, the other commands their result
// text. With --json every reply prints as it came, nothing else.
//
// The console keeps the names of the shells it has used, so that kill and
// reset refuse a name that names no shell (the sidecar would start a shell
// of that name only to end it).
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.h"
#include "process/format.h"
#include "run_command.h"
#include "terminal_format.h"
#include "terminal_requests.h"

namespace devbridge {
namespace {

using terminal::v1::Request;
using terminal::v1::Response;

// True when the session knows the shell name; otherwise says so.
bool knownShell(session& s, const std::string& name) {
  if (s.shells.contains(name)) return true;
  if (s.shells.empty())
    s.out.note(fmt::format("no shell {} yet: a shell starts with the first command that names it (run, for one)",
                           process::quote(name)));
  else
    s.out.note(fmt::format("no shell {}; the shells are: {}", process::quote(name), fmt::join(s.shells, ", ")));
  return false;
}

// Lines that a budget cut from the shown lines of a view.
std::size_t linesCut(session& s, const Request& r, std::size_t shown) {
  const auto all = unbudgeted(s, r);
  const auto total = all ? static_cast<std::size_t>(all->output_size()) : 0;
  return total > shown ? total - shown : 0;
}

// One request, one reply of the type expected: its lines (those of a view,
// or of text and keys sent; a reset's and a kill's are left to --json), then
// its result.
outcome ask(session& s, const Request& r, std::string_view expected) {
  const auto id = send(s, r);
  if (!id) return outcome::failed;
  const auto reply = s.bridge.nextTerminalResponse(*id, replyTimeout);
  if (!reply) {
    if (!over(s))
      s.out.note(fmt::format("no reply to action {} within {}", *id, process::formatDuration(replyTimeout)));
    return outcome::failed;
  }
  if (s.out.json()) s.out.message(*reply);
  const bool ok = reply->type() == expected;
  if (s.out.json()) return ok ? outcome::ok : outcome::failed;
  if (!ok) {
    printUnexpected(s, *reply);
    return outcome::failed;
  }
  if (expected == "history") {
    const auto shown = static_cast<std::size_t>(reply->output_size());
    const auto cut = r.max_token() > 0 ? linesCut(s, r, shown) : 0;
    const bool front = r.truncate_from() == "front";
    if (cut && front) s.out.note(budgetMarker(cut, r.max_token(), true));
    printLines(s, *reply);
    if (cut && !front) s.out.note(budgetMarker(cut, r.max_token(), false));
  }
  // Text, keys and control characters sent: the lines the reply carries,
  // the shell's latest output as the sidecar has it.
  if (r.type() == "command") printLines(s, *reply);
  if (!reply->result().empty()) s.out.line(visibleText(reply->result()));
  return outcome::ok;
}

outcome sendLine(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, true);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "command", "send_line"), "action_finish");
}

outcome sendKey(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, true);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "command", "send_key"), "action_finish");
}

outcome ctrl(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, true);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "command", "send_control"), "action_finish");
}

outcome view(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName | optionBudget, false);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "view"), "history");
}

outcome viewLast(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName | optionBudget, false);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "view_last"), "history");
}

outcome kill(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, false);
  if (!a) return outcome::usage;
  if (!knownShell(s, a->terminal)) return outcome::failed;
  return ask(s, request(*a, "kill_process"), "action_finish");
}

outcome reset(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, false);
  if (!a) return outcome::usage;
  if (!knownShell(s, a->terminal)) return outcome::failed;
  return ask(s, request(*a, "reset"), "action_finish");
}

// The request names a shell, which the sidecar would start were it not
// there: it names one that is.
outcome resetAll(session& s, std::string_view rest) {
  auto a = parse(s, rest, 0, false);
  if (!a) return outcome::usage;
  if (s.shells.empty()) {
    s.out.line("no shell has been started yet: nothing to reset");
    return outcome::ok;
  }
  if (!s.shells.contains(a->terminal)) a->terminal = *s.shells.begin();
  return ask(s, request(*a, "reset_all"), "action_finish");
}

constexpr command table[] = {
    {"run", "run [-t NAME] [-d DIR] [--max-token N] [--front] COMMAND",
     "run COMMAND in the shell NAME, from DIR: its output as it streams, then the exit code",
     "COMMAND goes to the shell as typed, quotes and all; -- ends the options before a COMMAND that\n"
     "starts with -. -d DIR types \"cd DIR && COMMAND\", so the shell stays in DIR. --max-token N keeps\n"
     "about N words of the output, from its start (from its end with --front); a marker says how many\n"
     "lines were cut. The sidecar renders only the last 256 KiB of a command's output; a marker says\n"
     "so when it cut. At the console what you type goes to the command as on a terminal: lines, Ctrl-D,\n"
     "the arrows, Tab, and Ctrl-C, which interrupts it. Ctrl-] leaves the command going and returns to\n"
     "the prompt: \"attach\" follows it again, and its end shows before a prompt once it has come.\n",
     run},
    {"send-line", "send-line [-t NAME] TEXT", "type TEXT and Enter into the shell (escapes like \\t decoded)",
     "The reply shows the lines it carries, the shell's latest output as the sidecar has it, then\n"
     "what was sent. Into a run left going with Ctrl-], this is what its command reads.\n",
     sendLine},
    {"send-key", "send-key [-t NAME] KEYS", "type KEYS without Enter (\\x1b[A is the up arrow)",
     "The reply shows as for send-line.\n", sendKey},
    {"ctrl", "ctrl [-t NAME] LETTER", "send the control character of LETTER (ctrl c interrupts)",
     "ctrl d sends end of input: to an idle shell, that is exit (reset starts a fresh one). The reply\n"
     "shows as for send-line.\n",
     ctrl},
    {"view", "view [-t NAME] [--max-token N] [--front]",
     "show the shell's history of output (--max-token: N words of it, --front: the last)",
     "The history holds the shell's output as the sidecar keeps it: each run as it showed it, the\n"
     "prompt line with the command, then its lines.\n",
     view},
    {"view-last", "view-last [-t NAME] [--max-token N] [--front]",
     "show the output of its last command, cut as for view", "", viewLast},
    {"kill", "kill [-t NAME]", "interrupt and kill the shell; the name then starts a fresh one",
     "Only a shell this session has used can be killed; the console says which those are.\n", kill},
    {"reset", "reset [-t NAME]", "replace the shell by a fresh one",
     "The way back after a shell has exited (run exit, ctrl d). Its history goes with it.\n", reset},
    {"reset-all", "reset-all", "replace every shell by a fresh one", "", resetAll},
    {"attach", "attach [-t NAME]", "follow again a run left going with Ctrl-] (the last one left, or NAME's)",
     "Its output as it streams, what you type going to its command, as when the run started.\n", attach},
};
}  // namespace

std::span<const command> terminalCommands() { return table; }

}  // namespace devbridge
