// One command per terminal request, each with a fresh action id. A run
// follows its command's updates until the closing reply: on a terminal it
// redraws the output in place as it streams, elsewhere it prints the final
// output once; then the exit code. The views print the lines of their
// reply, text and keys sent the lines of theirs and the result, the other
// commands their result text. With --json every reply prints as it came,
// nothing else.
//
// A run waits as long as its command runs, however quiet: only a stop or
// the sidecar's end cuts it short (the sidecar itself gives up on a command
// that has printed nothing for a long while). At the console what is typed
// during a run goes to its command, as on a terminal (run_keys.h), Ctrl-C
// included; the replies show below the output, with how long the command
// has run. Ctrl-] leaves the run going in its shell (left_run.h) and returns
// to the prompt; "attach" follows it again, and its end shows before the
// next prompt once it has come.
//
// What the sidecar cuts it does not mark: the lines past a --max-token
// budget, and a command's output before its last 256 KiB. So the console
// marks them: it counts the lines a budget cut by asking again without one,
// and takes output whose first line is no prompt line as cut at its start.
//
// The console keeps the names of the shells it has used, so that kill and
// reset refuse a name that names no shell (the sidecar would start a shell
// of that name only to end it).
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.h"
#include "left_run.h"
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
// How often a run at the console looks for the replies to the keys typed,
// and for Ctrl-].
constexpr auto keySlice = 50ms;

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

// What a run shows as its replies come.
class runDisplay {
 public:
  runDisplay(session& s, terminalArgs a, clock::time_point start) : s_(s), args_(std::move(a)), start_(start) {}

  void update(const Response& r) {
    latest_ = r;
    if (s_.out.json()) {
      s_.out.message(r);
      return;
    }
    // The first update carries the informational text of a switch to another shell.
    if (!r.result().empty()) s_.out.note(visibleText(r.result()));
  }

  // A run followed again: its last update, as the run showed it.
  void resume(const Response& latest) {
    latest_ = latest;
    draw(latest);
  }

  // The latest update once no newer one is waiting: each holds the whole output so far.
  void draw(const Response& r) {
    lines_.assign(r.output().begin(), r.output().end());
    redraw();
  }

  // The output drawn again, when the time under it is due to change.
  void tick() {
    if (clock::now() - drawnAt_ >= statusTick) redraw();
  }

  // The reply to keys typed into the command: an error shows as such, the
  // rest below the output (or as a line where nothing is redrawn).
  void keyReply(const Response& r, bool running) {
    if (s_.out.json()) {
      s_.out.message(r);
      return;
    }
    if (r.type() != "action_finish") {
      if (s_.out.redraws()) s_.out.erase();
      printUnexpected(s_, r);
      if (running) redraw();
      return;
    }
    if (!s_.out.redraws()) {
      s_.out.line(visibleText(r.result()));
      return;
    }
    keyNews_ = visibleText(r.result());
    if (running) redraw();
  }

  // Erases what was drawn: the run goes on without the console.
  void leave() {
    if (s_.out.redraws() && !s_.out.json()) s_.out.erase();
  }

  const std::optional<Response>& latest() const { return latest_; }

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
  // The output, under it how long the command has run.
  void redraw() {
    drawnAt_ = clock::now();
    if (s_.out.json() || !s_.out.redraws()) return;
    auto status = fmt::format("running {}, {} line{}", elapsedText(drawnAt_ - start_, false), lines_.size(),
                              lines_.size() == 1 ? "" : "s");
    // The reply to the last keys typed, once there is one, in place of the
    // longer hint, so that a window of 80 columns shows both.
    if (s_.console)
      status += keyNews_.empty() ? "; typing goes to the command, Ctrl-] back to the prompt"
                                 : "; " + keyNews_ + "; Ctrl-] for the prompt";
    s_.out.draw(lines_, status);
  }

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
  const terminalArgs args_;
  const clock::time_point start_;
  clock::time_point drawnAt_{};
  std::vector<std::string> lines_;  // drawn last
  std::optional<Response> latest_;  // the last update
  std::string keyNews_;             // the result of the last keys typed
};

// How following a run ended: its closing reply came, a stop or the
// sidecar's end cut it short, or the console left it going (Ctrl-]).
struct followed {
  enum { closed, cut, left } how = cut;
  std::optional<Response> closing;
};

// Follows the run's replies up to its closing one, and shows the replies to
// the keys typed meanwhile. seen hears of every reply of the run first.
template <class Seen>
followed follow(session& s, const std::string& id, runDisplay& display, runKeys* keys, Seen seen) {
  std::optional<Response> undrawn;
  const bool ticks = s.out.redraws() && !s.out.json();
  display.tick();
  for (;;) {
    if (keys) {
      for (const auto& reply : keys->takeReplies()) display.keyReply(reply, true);
      if (keys->detached()) return {followed::left, std::nullopt};
    }
    const auto wait = undrawn ? 0ms : keys ? keySlice : ticks ? statusTick : runWaitSlice;
    auto r = s.bridge.nextTerminalResponse(id, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (!r) {
      if (undrawn) {
        display.draw(*undrawn);
        undrawn.reset();
        continue;
      }
      if (over(s)) return {followed::cut, std::nullopt};
      if (ticks) display.tick();
      continue;
    }
    seen(*r);
    if (r->type() != "update") return {followed::closed, std::move(r)};
    display.update(*r);
    undrawn = std::move(r);
  }
}

// Follows a run, from its latest update when it is followed again; at the
// console what is typed goes to its command, and Ctrl-] leaves it going.
outcome followRun(session& s, const std::string& id, const terminalArgs& args, clock::time_point start,
                  std::string shell, leftRun::replies kept) {
  runDisplay display(s, args, start);
  if (kept.closing) return display.close(*kept.closing);
  // Shared with the thread that sends the keys, under mu: the shell actually
  // used, once a reply has named it.
  std::mutex mu;
  followed end;
  {
    // Before anything is drawn: the console takes keys from then on.
    std::optional<runKeys> keys;
    if (s.console)
      keys.emplace(s, [&] {
        std::lock_guard lock(mu);
        return shell;
      });
    if (kept.latest) {
      if (keys) keys->begin();
      display.resume(*kept.latest);
    }
    end = follow(s, id, display, keys ? &*keys : nullptr, [&](const Response& r) {
      {
        std::lock_guard lock(mu);
        if (!r.terminal().empty()) shell = r.terminal();
      }
      if (keys) keys->begin();
    });
    if (keys) {
      // The replies to the last keys, shown before the run's end.
      keys->stop();
      for (const auto& reply : keys->takeReplies()) display.keyReply(reply, false);
    }
  }
  s.shells.insert(shell);
  switch (end.how) {
    case followed::closed:
      return display.close(*end.closing);
    case followed::left:
      display.leave();
      s.out.note(fmt::format("the run goes on in shell {}: \"attach{}\" follows it again, and its end shows here",
                             process::quote(shell), shell == "shell" ? "" : " -t " + shell));
      s.leftRuns.push_back(
          std::make_unique<leftRun>(s.bridge, s.stop, id, shell, args, start, display.latest()));
      return outcome::ok;
    case followed::cut:
      break;
  }
  return outcome::failed;
}

outcome run(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName | optionDir | optionBudget, true);
  if (!a) return outcome::usage;
  const auto start = clock::now();
  const auto id = send(s, request(*a, "command", "run"));
  if (!id) return outcome::failed;
  return followRun(s, *id, *a, start, a->terminal, {});
}

// Back to a run left going: the one in the shell named, or the last one left.
outcome attach(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, false);
  if (!a) return outcome::usage;
  auto& runs = s.leftRuns;
  if (runs.empty()) {
    s.out.note("no run is going without the console: Ctrl-] during a run leaves it going");
    return outcome::failed;
  }
  auto it = std::prev(runs.end());
  if (!rest.empty()) {
    it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r->terminal() == a->terminal; });
    if (it == runs.end()) {
      std::vector<std::string> shells;
      for (const auto& r : runs) shells.push_back(r->terminal());
      s.out.note(fmt::format("no run left going in shell {}; there is one in: {}", process::quote(a->terminal),
                             fmt::join(shells, ", ")));
      return outcome::failed;
    }
  }
  const auto left = std::move(*it);
  runs.erase(it);
  auto kept = left->release();
  return followRun(s, left->id(), left->args(), left->start(), left->terminal(), std::move(kept));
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

void showEndedRuns(session& s) {
  auto& runs = s.leftRuns;
  for (auto it = runs.begin(); it != runs.end();) {
    if (!(*it)->ended()) {
      ++it;
      continue;
    }
    const auto left = std::move(*it);
    it = runs.erase(it);
    auto kept = left->release();
    s.out.note(fmt::format("the run left going in shell {} has ended:", process::quote(left->terminal())));
    runDisplay display(s, left->args(), left->start());
    (void)display.close(*kept.closing);
  }
}

}  // namespace devbridge
