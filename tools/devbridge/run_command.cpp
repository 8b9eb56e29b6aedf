#include "run_command.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "left_run.h"
#include "process/format.h"
#include "run_keys.h"
#include "terminal_format.h"
#include "terminal_requests.h"
#include "textproc/filters.h"

namespace devbridge {
namespace {

using namespace std::chrono_literals;
using terminal::v1::Request;
using terminal::v1::Response;
using clock = std::chrono::steady_clock;

// How often a run that hears nothing looks whether the sidecar has ended.
constexpr auto runWaitSlice = replyTimeout;
// How often the line below a run's output tells the time again.
constexpr auto statusTick = 1s;
// How often a run at the console looks for the replies to the keys typed,
// and for Ctrl-].
constexpr auto keySlice = 50ms;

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
      s.leftRuns.push_back(std::make_unique<leftRun>(s.bridge, s.stop, id, shell, args, start, display.latest()));
      return outcome::ok;
    case followed::cut:
      break;
  }
  return outcome::failed;
}

}  // namespace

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
