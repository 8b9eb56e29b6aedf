// What a large output costs through the sidecar, each figure against a
// baseline measured in the same run, alternated with it:
//
//   1. Print -> bridge delay. A command prints 290 KB, then a line with the
//      time of day every 10 ms; the delay of a line is from its print to
//      the first update (or closing response) at the bridge that holds it,
//      with max_token 0 (every update carries the whole 256 KiB window) and
//      with 2000 from the front. Baseline: the same command in a bare
//      interactive shell on a pseudo-terminal, a line's delay taken when its
//      read returns.
//   2. CPU per MB. The sidecar's CPU time (from /proc) for a coloured 10 MB
//      log (cat) and for seq 1000000, against a tmux server (private socket,
//      no configuration) that runs the same command in a pane of the same
//      size, 500 by 24.
//   3. Memory. The sidecar's resident set idle, its peak after ten sessions
//      ran seq 2000000 at once, and after reset_all; beside it the tmux
//      server idle, its peak after ten windows ran the same, and after they
//      closed.
//
//   build/bench/terminal/output_bench [ROUNDS [SIDECAR]]
//
// ROUNDS (default 3) is the number of alternated rounds of parts 1 and 2.
// SIDECAR is another build of the sidecar to measure (this build's by
// default). Linux only (/proc); exits 1 when a run did not finish.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_shell.h"
#include "proc_stats.h"
#include "sidecar_under_test.h"

namespace {

using namespace std::chrono_literals;
using bench::fail;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- 1. print -> bridge delay

constexpr int stampedLines = 150;
// 291,894 bytes of numbers, then the stamped lines: bash's own clock, so
// that the stamp is taken in the process that prints the line.
const std::string delayCommand = "bash --norc --noprofile -c 'seq 1 50500; for i in $(seq " +
                                 std::to_string(stampedLines) + "); do echo \"T $EPOCHREALTIME\"; sleep 0.01; done'";

// The stamp of a line "T <seconds>", or 0 for any other line.
double stampOf(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.starts_with("T ") || line.size() < 4) return 0;
  return std::strtod(std::string(line.substr(2)).c_str(), nullptr);
}

// The delays of the stamped lines as they show up, each counted once.
class delayLog {
 public:
  // The lines of one update, newest last: walks back to the last stamp seen.
  void seeLines(const google::protobuf::RepeatedPtrField<std::string>& lines, double now) {
    std::vector<double> fresh;
    for (int i = lines.size() - 1; i >= 0; --i) {
      const double stamp = stampOf(lines.Get(i));
      if (stamp == 0) continue;  // the numbers before, the prompt after
      if (stamp <= last_) break;
      fresh.push_back(stamp);
    }
    for (const double s : fresh) delays_.push_back((now - s) * 1000.0);
    if (!fresh.empty()) last_ = std::max(last_, fresh.front());
  }
  // Raw output of the bare shell, read by read.
  void seeBytes(std::string_view bytes, double now) {
    partial_ += bytes;
    std::size_t start = 0;
    for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
      const double stamp = stampOf(std::string_view(partial_).substr(start, nl - start));
      if (stamp > last_) {
        delays_.push_back((now - stamp) * 1000.0);
        last_ = stamp;
      }
      start = nl + 1;
    }
    partial_.erase(0, start);
  }
  const std::vector<double>& delays() const { return delays_; }

 private:
  double last_ = 0;
  std::string partial_;
  std::vector<double> delays_;
};

void delayThroughSidecar(bench::sidecarUnderTest& sidecar, std::int32_t maxToken, std::vector<double>& all) {
  delayLog log;
  auto out = sidecar.run(delayCommand, maxToken, "front", "bench",
                         [&](const terminal::v1::Response& r) { log.seeLines(r.output(), nowSeconds()); });
  log.seeLines(out.closing.output(), nowSeconds());
  if (log.delays().size() != stampedLines)
    std::fprintf(stderr, "max_token %d: %zu of %d stamped lines seen\n", maxToken, log.delays().size(), stampedLines);
  all.insert(all.end(), log.delays().begin(), log.delays().end());
}

void delayThroughBare(bench::bareShell& bare, std::vector<double>& all) {
  delayLog log;
  bare.run(delayCommand, [&](std::string_view bytes) { log.seeBytes(bytes, nowSeconds()); });
  all.insert(all.end(), log.delays().begin(), log.delays().end());
}

// --- 2. CPU per MB against tmux

// A tmux server of our own on a private socket, one pane of 500 by 24 with
// a shell without start-up files. Only this server is ever ended.
class tmuxServer {
 public:
  explicit tmuxServer(const std::string& dir) : socket_(dir + "/tmux.sock") {
    if (!tmux("-f /dev/null new-session -d -s bench -x 500 -y 24 'bash --noprofile --norc -i'"))
      fail("cannot start tmux");
    FILE* p = ::popen((base() + " display-message -p '#{pid}'").c_str(), "r");
    if (p != nullptr) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, p) != nullptr) pid_ = static_cast<pid_t>(std::atoi(buf));
      ::pclose(p);
    }
    if (pid_ <= 0) fail("cannot find the tmux server's pid");
  }
  ~tmuxServer() {
    (void)tmux("kill-server");
    std::this_thread::sleep_for(100ms);
    if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
  }
  tmuxServer(const tmuxServer&) = delete;
  tmuxServer& operator=(const tmuxServer&) = delete;

  pid_t pid() const { return pid_; }

  // Types command (no single quotes in it) into target's shell and waits
  // until it has ended.
  void run(const std::string& command, const std::string& target = "bench") {
    const std::string channel = "done-" + std::to_string(++runs_);
    if (!tmux("send-keys -t " + target + " -l '" + command + "; tmux wait-for -S " + channel + "'") ||
        !tmux("send-keys -t " + target + " Enter") || !tmux("wait-for " + channel))
      fail("tmux did not run " + command);
  }

  bool tmux(const std::string& args) const { return std::system((base() + " " + args).c_str()) == 0; }

 private:
  std::string base() const { return "tmux -S '" + socket_ + "'"; }

  std::string socket_;
  pid_t pid_ = 0;
  int runs_ = 0;
};

// About 10 MB of a coloured log: time, level, logger and message, in SGR.
std::string writeColouredLog(const std::string& path) {
  std::ofstream out(path);
  const char* levels[] = {"\x1b[32mINFO\x1b[0m ", "\x1b[33mWARN\x1b[0m ", "\x1b[1;31mERROR\x1b[0m",
                          "\x1b[36mDEBUG\x1b[0m"};
  std::size_t bytes = 0;
  char line[256];
  for (int i = 0; bytes < 10'000'000; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "\x1b[2m2026-12-17 10:%02d:%02d.%03d\x1b[0m %s \x1b[35mworker-%d\x1b[0m request %d "
                                "handled in %d ms \x1b[1mstatus\x1b[0m=%d path=/api/v1/items/%d\n",
                                (i / 60000) % 60, (i / 1000) % 60, i % 1000, levels[i % 4], i % 8, i, i % 97,
                                200 + (i % 3), i * 7);
    out.write(line, n);
    bytes += static_cast<std::size_t>(n);
  }
  return path;
}

std::size_t fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<std::size_t>(in.tellg());
}

// --- 3. memory

constexpr int longSessions = 10;
const std::string longCommand = "seq 2000000";

void awaitFinish(bridgekit::testBridge& bridge, const std::string& id) {
  const auto rs = bridge.collectUntilFinal(id, 600s);
  if (rs.empty() || rs.back().type() != "finish") fail("a long session did not finish");
}

// Ten sessions run the long command, all at once or one after the other.
void tenSessionsThroughSidecar(bench::sidecarUnderTest& sidecar, bool together) {
  auto& bridge = sidecar.bridge();
  std::vector<std::string> ids;
  for (int s = 0; s < longSessions; ++s) {
    terminal::v1::Request run;
    run.set_type("command");
    run.set_terminal("long" + std::to_string(s));
    run.set_action_id("long-" + std::to_string(s));
    run.set_command(longCommand);
    run.set_max_token(2000);
    run.set_truncate_from("front");
    run.set_action_id(run.action_id() + (together ? "t" : "s"));
    bridge.send(run);
    ids.push_back(run.action_id());
    if (!together) awaitFinish(bridge, ids.back());
  }
  if (together)
    for (const auto& id : ids) awaitFinish(bridge, id);
}

void resetAll(bench::sidecarUnderTest& sidecar) {
  terminal::v1::Request req;
  req.set_type("reset_all");
  req.set_action_id("reset-all");
  sidecar.bridge().send(req);
  const auto rs = sidecar.bridge().collectUntilFinal(req.action_id(), 60s);
  if (rs.empty() || rs.back().type() != "action_finish") fail("reset_all was not answered");
}

void tenWindowsThroughTmux(tmuxServer& tmux) {
  for (int s = 0; s < longSessions; ++s) {
    const auto name = "long" + std::to_string(s);
    if (!tmux.tmux("new-window -d -n " + name + " 'bash --noprofile --norc -i'")) fail("tmux: no new window");
  }
  // A failure is carried out of its thread, to fail the bench once all have ended.
  std::vector<std::string> failures(longSessions);
  std::vector<std::thread> runs;
  for (int s = 0; s < longSessions; ++s)
    runs.emplace_back([&tmux, &failures, s] {
      try {
        tmux.run(longCommand, "long" + std::to_string(s));
      } catch (const bench::benchFailure& e) {
        failures[static_cast<std::size_t>(s)] = e.what();
      }
    });
  for (auto& r : runs) r.join();
  for (const auto& f : failures)
    if (!f.empty()) fail(f);
}

void closeTmuxWindows(tmuxServer& tmux) {
  for (int s = 0; s < longSessions; ++s) (void)tmux.tmux("kill-window -t long" + std::to_string(s));
}

}  // namespace

int benchMain(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string parts = argc > 3 ? argv[3] : "delay,cpu,memory";
  bridgekit::tempDir dir;
  bench::sidecarUnderTest sidecar(argc > 2 ? argv[2] : SIDECAR_BINARY);
  // Idle: connected, nothing asked yet.
  std::this_thread::sleep_for(500ms);
  const double idleRSS = bench::memoryMiB(sidecar.pid(), "VmRSS");
  bench::bareShell bare;
  tmuxServer tmux(dir.path());
  std::this_thread::sleep_for(300ms);
  const double tmuxIdleRSS = bench::memoryMiB(tmux.pid(), "VmRSS");
  sidecar.run("true", 2000, "front");  // the session's shell starts outside the measure

  // 1. print -> bridge delay
  std::vector<double> whole, budget, baseline;
  if (parts.find("delay") != std::string::npos) {
    for (int round = 0; round < rounds; ++round) {
      delayThroughSidecar(sidecar, 0, whole);
      delayThroughBare(bare, baseline);
      delayThroughSidecar(sidecar, 2000, budget);
      delayThroughBare(bare, baseline);
    }
    std::printf("print -> bridge delay of a line after 290 KB of output (ms; %d rounds, %d lines each)\n", rounds,
                stampedLines);
    std::printf("%-22s %8s %8s %8s %12s\n", "", "p50", "p99", "max", "p99 ratio");
    const double baseP99 = percentile(baseline, 0.99);
    const auto row = [&](const char* label, const std::vector<double>& d) {
      std::printf("%-22s %8.2f %8.2f %8.2f %11.1fx\n", label, percentile(d, 0.5), percentile(d, 0.99),
                  percentile(d, 1.0), percentile(d, 0.99) / baseP99);
    };
    row("sidecar max_token 0", whole);
    row("sidecar max_token 2000", budget);
    row("bare shell", baseline);
    std::printf("goal: sidecar p99 <= 50 ms\n\n");
  }

  // 2. CPU per MB
  if (parts.find("cpu") != std::string::npos) {
    const auto log = writeColouredLog(dir.path() + "/coloured.log");
    struct cpuCase {
      std::string label;
      std::string command;
      double megabytes;
    };
    const std::vector<cpuCase> cases = {
        {"coloured 10 MB log", "cat " + log, static_cast<double>(fileSize(log)) / 1e6},
        {"seq 1000000", "seq 1000000", 6.888896},
    };
    std::printf("CPU per MB (ms; median of %d alternated runs; max_token 2000 from the front)\n", rounds);
    std::printf("%-20s %12s %12s %8s\n", "", "sidecar", "tmux", "ratio");
    for (const auto& c : cases) {
      std::vector<double> viaSidecar, viaTmux;
      for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(300ms);
        double before = bench::cpuSeconds(sidecar.pid());
        sidecar.run(c.command, 2000, "front");
        viaSidecar.push_back((bench::cpuSeconds(sidecar.pid()) - before) * 1000.0 / c.megabytes);
        std::this_thread::sleep_for(300ms);
        before = bench::cpuSeconds(tmux.pid());
        tmux.run(c.command);
        viaTmux.push_back((bench::cpuSeconds(tmux.pid()) - before) * 1000.0 / c.megabytes);
      }
      std::printf("%-20s %12.1f %12.1f %7.2fx\n", c.label.c_str(), median(viaSidecar), median(viaTmux),
                  median(viaSidecar) / median(viaTmux));
    }
    std::printf("goal: sidecar <= tmux on both\n\n");
  }
  if (parts.find("memory") == std::string::npos) return 0;

  // 3. memory
  tenSessionsThroughSidecar(sidecar, false);
  const double peakOneByOne = bench::memoryMiB(sidecar.pid(), "VmHWM");
  const double afterOneByOne = bench::memoryMiB(sidecar.pid(), "VmRSS");
  tenSessionsThroughSidecar(sidecar, true);
  const double peak = bench::memoryMiB(sidecar.pid(), "VmHWM");
  const double afterRuns = bench::memoryMiB(sidecar.pid(), "VmRSS");
  resetAll(sidecar);
  const double afterReset = bench::memoryMiB(sidecar.pid(), "VmRSS");
  tenWindowsThroughTmux(tmux);
  const double tmuxPeak = bench::memoryMiB(tmux.pid(), "VmHWM");
  closeTmuxWindows(tmux);
  std::this_thread::sleep_for(300ms);
  const double tmuxAfter = bench::memoryMiB(tmux.pid(), "VmRSS");
  std::printf(
      "resident memory (MiB): idle / peak with %d sessions running %s at once / after reset_all (tmux: "
      "windows closed)\n",
      longSessions, longCommand.c_str());
  std::printf("sidecar, the ten one after the other first: peak %.1f, after them %.1f; after the ten at once %.1f\n",
              peakOneByOne, afterOneByOne, afterRuns);
  std::printf("%-10s %8s %8s %8s\n", "", "idle", "peak", "after");
  std::printf("%-10s %8.1f %8.1f %8.1f\n", "sidecar", idleRSS, peak, afterReset);
  std::printf("%-10s %8.1f %8.1f %8.1f\n", "tmux", tmuxIdleRSS, tmuxPeak, tmuxAfter);
  std::printf("%-10s %7.1fx %7.1fx %7.1fx\n", "ratio", idleRSS / tmuxIdleRSS, peak / tmuxPeak, afterReset / tmuxAfter);
  std::printf("goal: sidecar idle <= 8, peak <= 64, after reset_all < 20\n");
  return 0;
}

int main(int argc, char** argv) {
  return bench::runBench([&] { return benchMain(argc, argv); });
}
