// The loop of an agent that drives the sidecar, step by step, against a
// bare shell doing the same steps, alternated in one run of this program so
// that the ratios hold on a noisy machine:
//
//   back to back  COMMANDS commands `echo $i`, each sent when the last one
//                 closed, against `bash --noprofile --norc -i` on a bare
//                 pseudo-terminal typing them and reading to each next prompt,
//                 plus one stat round trip through the same bridge per command
//                 (the least any request through the sidecar costs);
//   first command `true` in a session of a new name, its shell's start
//                 included, against a bare shell's start to its first prompt
//                 plus `true` and one round trip;
//   send_line     `echo hi` typed into an idle shell, to the reply (which must
//                 show `hi`), against `echo hi` in the bare shell plus one
//                 round trip;
//   send_key      a key typed into a running `cat`, to the reply (which must
//                 show it), against tmux send-keys followed by capture-pane in
//                 a pane of the same width, when tmux is installed.
//
// Prints the median of each and its ratio; exits 1 when a reply lacks what
// it must show or a step fails.
//
//   build/bench/terminal/loop_bench [ROUNDS [COMMANDS [SIDECAR]]]
//
// Defaults: 5 rounds, 50 commands.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bare_shell.h"
#include "sidecar_under_test.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double millisSince(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

bool shows(const terminal::v1::Response& r, const std::string& text) {
  return std::any_of(r.output().begin(), r.output().end(), [&](const std::string& l) { return l == text; });
}

terminal::v1::Request request(const std::string& terminalName, const std::string& mode, const std::string& command) {
  terminal::v1::Request req;
  req.set_type("command");
  req.set_terminal(terminalName);
  req.set_mode(mode);
  req.set_command(command);
  req.set_max_token(2000);
  req.set_truncate_from("front");
  return req;
}

// tmux on a private socket with one pane of the sidecar's width running cat.
class tmuxPane {
 public:
  tmuxPane() : socket_("loop-bench-" + std::to_string(::getpid())) {
    ok_ = tmux("new-session -d -x 500 -y 24 cat") == 0;
  }
  ~tmuxPane() {
    if (ok_) (void)tmux("kill-server");
  }
  tmuxPane(const tmuxPane&) = delete;
  tmuxPane& operator=(const tmuxPane&) = delete;

  bool ok() const { return ok_; }

  // send-keys, then capture-pane until it shows the key (or 2 s).
  double sendKey(const std::string& key) {
    const auto start = steady::now();
    (void)tmux("send-keys -l " + key);
    while (millisSince(start) < 2000) {
      if (capture().find(key) != std::string::npos) break;
    }
    return millisSince(start);
  }

  // Clears cat's line so that the next key is the only one on it.
  void clearLine() {
    (void)tmux("send-keys C-u");
    (void)tmux("clear-history");
  }

 private:
  int tmux(const std::string& args) const {
    const auto cmd = "tmux -L " + socket_ + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string capture() const {
    const auto cmd = "tmux -L " + socket_ + " capture-pane -p";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  std::string socket_;
  bool ok_ = false;
};

void report(const char* label, const std::vector<double>& sidecar, const std::vector<double>& base, const char* goal) {
  const double s = median(sidecar);
  const double b = median(base);
  std::printf("%-28s %12.1f %12.1f %8.2fx   %s\n", label, s, b, b > 0 ? s / b : 0, goal);
}

}  // namespace

int benchMain(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int commands = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  bench::sidecarUnderTest sidecar(argc > 3 ? argv[3] : SIDECAR_BINARY);
  bench::bareShell bare;
  // Each command's time from its request to its "finish".
  auto run = [&](const std::string& terminalName, const std::string& command) {
    return sidecar.run(command, 2000, "front", terminalName).millis;
  };
  (void)run("loop", "true");  // the loop's shell starts outside the measure

  std::vector<double> trips;
  for (int i = 0; i < 10; ++i) trips.push_back(sidecar.statRoundTrip());
  const double trip = median(trips);

  std::vector<double> loopSidecar, loopBare, firstSidecar, firstBare, lineSidecar, lineBare, keySidecar, keyTmux;
  bool allShown = true;
  tmuxPane pane;
  // A cat running in its own session for the keys.
  auto catRun = request("keys", "", "cat");
  catRun.set_action_id("cat");
  (void)run("keys", "true");
  sidecar.bridge().send(catRun);

  for (int round = 0; round < rounds; ++round) {
    // Back to back.
    auto start = steady::now();
    for (int i = 0; i < commands; ++i) (void)run("loop", "echo " + std::to_string(i));
    loopSidecar.push_back(millisSince(start));
    double bareTotal = 0;
    for (int i = 0; i < commands; ++i) bareTotal += bare.run("echo " + std::to_string(i)) + sidecar.statRoundTrip();
    loopBare.push_back(bareTotal);

    // First command of a new session (names of their own: a reused name
    // would find its shell running).
    firstSidecar.push_back(run("first" + std::to_string(round), "true"));
    start = steady::now();
    {
      bench::bareShell fresh;
      (void)fresh.run("true");
      firstBare.push_back(millisSince(start) + sidecar.statRoundTrip());
    }

    // send_line into the idle loop shell.
    const auto line = sidecar.call(request("loop", "send_line", "echo hi"));
    lineSidecar.push_back(line.millis);
    if (line.closing.type() != "action_finish" || !shows(line.closing, "hi")) {
      allShown = false;
      std::printf("send_line reply without hi: %s\n", line.closing.ShortDebugString().c_str());
    }
    lineBare.push_back(bare.run("echo hi") + sidecar.statRoundTrip());

    // send_key into the running cat.
    // A token that nothing else on the screen holds.
    const std::string key = "Q" + std::to_string(round % 10);
    const auto keyCall = sidecar.call(request("keys", "send_key", key));
    const auto& keyReply = keyCall.closing;
    keySidecar.push_back(keyCall.millis);
    const bool keyShown = std::any_of(keyReply.output().begin(), keyReply.output().end(),
                                      [&](const std::string& l) { return l.find(key) != std::string::npos; });
    if (keyReply.type() != "action_finish" || !keyShown) {
      allShown = false;
      std::printf("send_key reply without the key: %s\n", keyReply.ShortDebugString().c_str());
    }
    if (pane.ok()) {
      pane.clearLine();
      keyTmux.push_back(pane.sendKey(key));
    }
    (void)sidecar.call(request("keys", "send_key", "\\x15"));  // cat's line cleared (Ctrl-U)
  }
  (void)sidecar.call(request("keys", "send_control", "c"));
  (void)sidecar.bridge().collectUntilFinal("cat", 10s);

  std::printf("stat round trip %.2f ms; %d rounds; medians in ms\n", trip, rounds);
  std::printf("%-28s %12s %12s %9s   %s\n", "step", "sidecar", "baseline", "ratio", "goal");
  const auto loopLabel = std::to_string(commands) + " x echo back to back";
  report(loopLabel.c_str(), loopSidecar, loopBare, "<= 3x bare + round trip each");
  report("first command, new session", firstSidecar, firstBare, "<= 2x bare start + command");
  report("send_line echo hi, idle", lineSidecar, lineBare, "<= 20 ms, shows hi");
  if (!keyTmux.empty())
    report("send_key into cat", keySidecar, keyTmux, "<= 120 ms (baseline: tmux send-keys + capture-pane)");
  else
    report("send_key into cat", keySidecar, {}, "<= 120 ms (tmux not found: no baseline)");
  std::printf("replies showed what they must: %s\n", allShown ? "yes" : "NO");
  return allShown ? 0 : 1;
}

int main(int argc, char** argv) {
  return bench::runBench([&] { return benchMain(argc, argv); });
}
