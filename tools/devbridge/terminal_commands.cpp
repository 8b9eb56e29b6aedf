// One command per terminal request, each with a fresh action id. A run
// follows its command's updates until the closing reply: on a terminal it
// redraws the output in place as it streams, elsewhere it prints the final
// output once; then the exit code. The views print the lines of their
// reply, the other commands its result text. With --json every reply prints
// as it came, nothing else.
//
// A run waits as long as its command runs, however quiet: only a stop or
// the sidecar's end cuts it short (the sidecar itself gives up on a command
// that has printed nothing for a long while). At the console, Ctrl-C during a
// run sends the interrupt character to the shell (run_keys.h), and a line
// below the output tells how long the command has run.
//
// What the sidecar cuts it does not mark: the lines past a --max-token
// budget, and a command's output before its last 256 KiB. So the console
// marks them: it counts the lines a budget cut by asking again without one,
// and takes output whose first line is no prompt line as cut at its start.
//
// The console keeps the names of the shells it has used, so that kill and
// reset refuse a name that names no shell (the sidecar would start a shell
// of that name only to end it).
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.h"
#include "process/format.h"
#include "run_keys.h"
#include "terminal_format.h"
#include "textproc/filters.h"

namespace devbridge {
namespace {

using namespace std::chrono_literals;
using terminal::v1::Request;
using terminal::v1::Response;

// How often a run that hears nothing looks whether the sidecar has ended.
constexpr auto runWaitSlice = replyTimeout;
// How often the line below a run's output tells the time again.
constexpr auto statusTick = 1s;

using clock = std::chrono::steady_clock;

// The line's options and text; nothing, with the reason printed, when the
// line does not fit.
std::optional<terminalArgs> parse(session& s, std::string_view rest, unsigned allowed, bool takesText) {
  auto a = parseTerminalArgs(rest, allowed);
  if (!a.error.empty()) {
    s.out.note(a.error);
    return std::nullopt;
  }
  if (!takesText && !a.text.empty()) return std::nullopt;
  return a;
}

Request request(const terminalArgs& a, std::string type, std::string mode = {}) {
  Request r;
  r.set_type(std::move(type));
  r.set_mode(std::move(mode));
  r.set_terminal(a.terminal);
  r.set_command(a.text);
  r.set_exec_dir(a.execDir);
  r.set_max_token(a.maxToken);
  if (a.front) r.set_truncate_from("front");
  return r;
}

// Sends r with a fresh action id; the id, or nothing when it could not be sent.
std::optional<std::string> send(session& s, Request r) {
  auto id = s.nextId();
  r.set_action_id(id);
  if (!s.bridge.send(r)) {
    s.out.note("not connected to the sidecar");
    return std::nullopt;
  }
  // Any request but a run starts the shell it names; a run's reply names the shell it used.
  if (r.mode() != "run") s.shells.insert(r.terminal());
  return id;
}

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

// A stop or a sidecar that has ended: nothing more will come.
bool over(session& s) {
  // A short wait: a sidecar whose output has ended may not be reaped yet.
  return s.stop.stopRequested() || s.bridge.waitSidecarExit(10ms).has_value();
}

// With their colours only where escape sequences are understood.
void printLines(session& s, const Response& r) {
  for (const auto& line : r.output()) s.out.line(s.out.redraws() ? line : plainLine(line));
}

void printUnexpected(session& s, const Response& r) {
  if (r.type() != "error") {
    s.out.note("unexpected reply: " + r.ShortDebugString());
    return;
  }
  s.out.note("error: " + visibleText(r.result()));
  const auto hint = errorHint(r.result(), r.terminal());
  if (!hint.empty()) s.out.note(hint);
}

// A view asked again without a budget: every line of it.
std::optional<Response> unbudgeted(session& s, Request r) {
  r.set_max_token(0);
  r.clear_truncate_from();
  const auto id = send(s, std::move(r));
  if (!id) return std::nullopt;
  auto reply = s.bridge.nextTerminalResponse(*id, replyTimeout);
  if (!reply || reply->type() != "history") return std::nullopt;
  return reply;
}

// Lines that a budget cut from the shown lines of a view.
std::size_t linesCut(session& s, const Request& r, std::size_t shown) {
  const auto all = unbudgeted(s, r);
  const auto total = all ? static_cast<std::size_t>(all->output_size()) : 0;
  return total > shown ? total - shown : 0;
}

// The marker of lines cut by a budget, on the side they were cut from.
std::string budgetMarker(std::size_t cut, std::int32_t maxToken, bool front) {
  return fmt::format("\u2026 {} line{} cut by --max-token {}{}", cut, cut == 1 ? "" : "s", maxToken,
                     front ? " (the end is kept)" : " (the start is kept; --front keeps the end)");
}

// One request, one reply of the type expected. The lines of a reply other
// than a view's are left to --json: they are the shell's last command as the
// history holds it, which only a run in progress elsewhere would change.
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
  if (!reply->result().empty()) s.out.line(visibleText(reply->result()));
  // What a shell prints is read only while a run is in progress in it.
  if (r.type() == "command" && reply->terminal_status() == "idle")
    s.out.note("(no run is in progress in the shell, so what it prints in answer is not kept: view will not show it)");
  return outcome::ok;
}

// What a run shows as its replies come.
class runDisplay {
 public:
  runDisplay(session& s, const terminalArgs& a) : s_(s), args_(a) {}

  void update(const Response& r) {
    if (s_.out.json()) {
      s_.out.message(r);
      return;
    }
    // The first update carries the informational text of a switch to another shell.
    if (!r.result().empty()) s_.out.note(visibleText(r.result()));
  }

  // The latest update once no newer one is waiting: each holds the whole output so far.
  void draw(const Response& r) {
    lines_.assign(r.output().begin(), r.output().end());
    tick();
  }

  // The output drawn again, under it how long the command has run.
  void tick() {
    if (s_.out.json() || !s_.out.redraws()) return;
    auto status = fmt::format("running {}, {} line{}", elapsedText(clock::now() - start_, false), lines_.size(),
                              lines_.size() == 1 ? "" : "s");
    if (s_.console) status += "; Ctrl-C interrupts";
    s_.out.draw(lines_, status);
  }

  // The closing reply: the whole output, then the exit code or the error.
  outcome close(const Response& r) {
    const bool finished = r.type() == "finish";
    const auto result = splitFinishResult(r.result());
    const bool ok = finished && result.exitCode == "0";
    if (s_.out.json()) {
      s_.out.message(r);
      return ok ? outcome::ok : outcome::failed;
    }
    const auto took = clock::now() - start_;
    if (s_.out.redraws()) s_.out.erase();
    if (finished && !result.info.empty()) s_.out.note(visibleText(result.info));
    printOutput(r, finished);
    if (!finished) {
      printUnexpected(s_, r);
      return outcome::failed;
    }
    // Scripts keep the bare line; a person sees the time it took.
    if (s_.out.terminal())
      s_.out.line(fmt::format("exit code {} after {}", result.exitCode, elapsedText(took, true)));
    else
      s_.out.line("exit code " + result.exitCode);
    return ok ? outcome::ok : outcome::failed;
  }

 private:
  // The lines with a marker where the sidecar cut them.
  void printOutput(const Response& r, bool finished) {
    const auto shown = static_cast<std::size_t>(r.output_size());
    std::size_t cut = 0;
    std::string first = shown ? r.output(0) : std::string();
    if (args_.maxToken > 0 && !r.terminal().empty()) {
      // The run is the shell's last history entry: its lines in full.
      Request last;
      last.set_type("view_last");
      last.set_terminal(r.terminal());
      if (const auto reply = unbudgeted(s_, last)) {
        const auto total = static_cast<std::size_t>(reply->output_size());
        cut = total > shown ? total - shown : 0;
        first = total ? reply->output(0) : std::string();
      }
    }
    // A finished run's output starts with the prompt line of its command, unless cut.
    if (finished && !first.empty() && outputCutAtStart(textproc::stripANSI(first)))
      s_.out.note("\u2026 earlier output cut: the sidecar renders only the last 256 KiB of a command's output");
    if (cut && args_.front) s_.out.note(budgetMarker(cut, args_.maxToken, args_.front));
    printLines(s_, r);
    if (cut && !args_.front) s_.out.note(budgetMarker(cut, args_.maxToken, args_.front));
  }

  session& s_;
  const terminalArgs& args_;
  clock::time_point start_ = clock::now();
  std::vector<std::string> lines_;  // drawn last
};

// Follows the run's replies up to its closing one; nothing after a stop or
// the sidecar's end. seen hears of every reply first.
template <class Seen>
std::optional<Response> follow(session& s, const std::string& id, runDisplay& display, Seen seen) {
  std::optional<Response> undrawn;
  const bool ticks = s.out.redraws() && !s.out.json();
  display.tick();
  for (;;) {
    auto r = s.bridge.nextTerminalResponse(id, undrawn ? 0ms : ticks ? statusTick : runWaitSlice);
    if (!r) {
      if (undrawn) {
        display.draw(*undrawn);
        undrawn.reset();
        continue;
      }
      if (over(s)) return std::nullopt;
      display.tick();
      continue;
    }
    seen(*r);
    if (r->type() != "update") return r;
    display.update(*r);
    undrawn = std::move(r);
  }
}

outcome run(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName | optionDir | optionBudget, true);
  if (!a) return outcome::usage;
  const auto id = send(s, request(*a, "command", "run"));
  if (!id) return outcome::failed;

  runDisplay display(s, *a);
  std::optional<Response> closing;
  // Shared with the thread that forwards Ctrl-C, under mu: the shell actually
  // used (once a reply has named it) and the id of the interrupt sent.
  std::mutex mu;
  std::string terminal = a->terminal;
  std::string interruptId;
  {
    std::optional<runKeys> keys;
    if (s.console)
      keys.emplace([&] {
        Request ctrl;
        {
          std::lock_guard lock(mu);
          if (!interruptId.empty()) return;
          interruptId = s.nextId();
          ctrl.set_action_id(interruptId);
          ctrl.set_terminal(terminal);
        }
        ctrl.set_type("command");
        ctrl.set_mode("send_control");
        ctrl.set_command("c");
        s.bridge.send(ctrl);
      });
    closing = follow(s, *id, display, [&](const Response& r) {
      std::lock_guard lock(mu);
      if (!r.terminal().empty()) terminal = r.terminal();
    });
  }
  s.shells.insert(terminal);
  // The interrupt's own reply, so that it does not linger; it shows only as JSON.
  if (!interruptId.empty() && !s.stop.stopRequested()) {
    const auto reply = s.bridge.nextTerminalResponse(interruptId, replyTimeout);
    if (reply && s.out.json()) s.out.message(*reply);
  }
  if (!closing) return outcome::failed;
  return display.close(*closing);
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
     "so when it cut. At the console Ctrl-C interrupts the command (a second one leaves devbridge\n"
     "should the command ignore it); a command that waits for input gets none: interrupt it.\n",
     run},
    {"send-line", "send-line [-t NAME] TEXT", "type TEXT and Enter into the shell (escapes like \\t decoded)",
     "The shell acts on it, but what it prints in answer is read only while a run is in progress in\n"
     "that shell: view does not show it. To see output, run the command instead.\n",
     sendLine},
    {"send-key", "send-key [-t NAME] KEYS", "type KEYS without Enter (\\x1b[A is the up arrow)",
     "As for send-line, what the shell prints in answer is not kept unless a run is in progress.\n", sendKey},
    {"ctrl", "ctrl [-t NAME] LETTER", "send the control character of LETTER (ctrl c interrupts)",
     "ctrl d sends end of input: to an idle shell, that is exit (reset starts a fresh one).\n", ctrl},
    {"view", "view [-t NAME] [--max-token N] [--front]",
     "show the shell's history of output (--max-token: N words of it, --front: the last)",
     "The history holds the output of the runs in that shell, each as the run showed it: the prompt\n"
     "line with the command, then its lines. Text sent by send-line, send-key or ctrl is not in it.\n",
     view},
    {"view-last", "view-last [-t NAME] [--max-token N] [--front]",
     "show the output of its last command, cut as for view", "", viewLast},
    {"kill", "kill [-t NAME]", "interrupt and kill the shell; the name then starts a fresh one",
     "Only a shell this session has used can be killed; the console says which those are.\n", kill},
    {"reset", "reset [-t NAME]", "replace the shell by a fresh one",
     "The way back after a shell has exited (run exit, ctrl d). Its history goes with it.\n", reset},
    {"reset-all", "reset-all", "replace every shell by a fresh one", "", resetAll},
};
}  // namespace

std::span<const command> terminalCommands() { return table; }

}  // namespace devbridge
