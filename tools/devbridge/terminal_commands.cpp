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
// run sends the interrupt character to the shell (run_keys.h).
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "commands.h"
#include "process/format.h"
#include "run_keys.h"
#include "terminal_format.h"

namespace devbridge {
namespace {

using namespace std::chrono_literals;
using terminal::v1::Request;
using terminal::v1::Response;

// How often a run that hears nothing looks whether the sidecar has ended.
constexpr auto runWaitSlice = replyTimeout;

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
  return id;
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
  if (r.type() == "error")
    s.out.note("error: " + visibleText(r.result()));
  else
    s.out.note("unexpected reply: " + r.ShortDebugString());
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
  if (expected == "history") printLines(s, *reply);
  if (!reply->result().empty()) s.out.line(visibleText(reply->result()));
  return outcome::ok;
}

// What a run shows as its replies come.
class runDisplay {
 public:
  explicit runDisplay(session& s) : s_(s) {}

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
    if (s_.out.json() || !s_.out.redraws()) return;
    s_.out.draw({r.output().begin(), r.output().end()});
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
    if (s_.out.redraws()) s_.out.erase();
    if (!finished) {
      printLines(s_, r);
      printUnexpected(s_, r);
      return outcome::failed;
    }
    if (!result.info.empty()) s_.out.note(visibleText(result.info));
    printLines(s_, r);
    s_.out.line("exit code " + result.exitCode);
    return ok ? outcome::ok : outcome::failed;
  }

 private:
  session& s_;
};

// Follows the run's replies up to its closing one; nothing after a stop or
// the sidecar's end. seen hears of every reply first.
template <class Seen>
std::optional<Response> follow(session& s, const std::string& id, runDisplay& display, Seen seen) {
  std::optional<Response> undrawn;
  for (;;) {
    auto r = s.bridge.nextTerminalResponse(id, undrawn ? 0ms : runWaitSlice);
    if (!r) {
      if (undrawn) {
        display.draw(*undrawn);
        undrawn.reset();
      } else if (over(s)) {
        return std::nullopt;
      }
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

  runDisplay display(s);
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
  return ask(s, request(*a, "kill_process"), "action_finish");
}

outcome reset(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, false);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "reset"), "action_finish");
}

outcome resetAll(session& s, std::string_view rest) {
  const auto a = parse(s, rest, optionName, false);
  if (!a) return outcome::usage;
  return ask(s, request(*a, "reset_all"), "action_finish");
}

constexpr command table[] = {
    {"run", "run [-t NAME] [-d DIR] [--max-token N] [--front] COMMAND",
     "run COMMAND in the shell NAME, from DIR: its output as it streams, then the exit code", run},
    {"send-line", "send-line [-t NAME] TEXT", "type TEXT and Enter into the shell (escapes like \\t decoded)", sendLine},
    {"send-key", "send-key [-t NAME] KEYS", "type KEYS without Enter (\\x1b[A is the up arrow)", sendKey},
    {"ctrl", "ctrl [-t NAME] LETTER", "send the control character of LETTER (ctrl c interrupts)", ctrl},
    {"view", "view [-t NAME] [--max-token N] [--front]", "show the shell's history of output (--max-token: N words of it, --front: the last)", view},
    {"view-last", "view-last [-t NAME] [--max-token N] [--front]", "show the output of its last command, cut as for view", viewLast},
    {"kill", "kill [-t NAME]", "interrupt and kill the shell; the name then starts a fresh one", kill},
    {"reset", "reset [-t NAME]", "replace the shell by a fresh one", reset},
    {"reset-all", "reset-all [-t NAME]", "replace every shell by a fresh one", resetAll},
};

}  // namespace

std::span<const command> terminalCommands() { return table; }

}  // namespace devbridge
