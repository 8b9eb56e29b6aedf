// How long SIGTERM takes to end the sidecar with SESSIONS runs busy
// printing (`yes 0123456789 | head -c 300000000`, rendered as fast as the
// sidecar can), against the same number of idle sessions in the same round
// (the floor: a shutdown with nothing to wait for), and whether any process
// of those sessions is left afterwards. Given a second sidecar program (an
// earlier build), each round measures it too, busy, right after the first:
// the ratio of the two is the figure to read on a noisy machine. Prints each
// round and the medians; exits 1 when the sidecar under test did not exit by
// itself with status 0 or left a process behind.
//
//   build/bench/terminal/shutdown_bench [SESSIONS [ROUNDS [SIDECAR [BASELINE]]]]
//
// Defaults: 20 sessions, 3 rounds. The goal: under 5 s with every session busy.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridgekit.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// pid -> (ppid, session) of every live process, from /proc.
struct proc {
  int pid = 0;
  long ppid = 0;
  long session = 0;
};

std::vector<proc> processes() {
  std::vector<proc> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    long pgrp = 0;
    proc p;
    p.pid = std::stoi(name);
    if (rest >> state >> p.ppid >> pgrp >> p.session && state != 'Z' && state != 'X') out.push_back(p);
  }
  ::closedir(dir);
  return out;
}

struct outcome {
  double seconds = 0;
  bool clean = false;  // exit status 0, nothing of the sessions left
};

// Starts a sidecar, gives it `sessions` runs of command (each waited for
// until it has sent something), then SIGTERM: the time to its exit.
outcome shutdownAfter(const std::string& binary, int sessions, const std::string& command) {
  bridgekit::connectedSidecar sidecar;
  if (!sidecar.start(binary)) return {};
  std::vector<std::string> ids;
  for (int s = 0; s < sessions; ++s) {
    terminal::v1::Request run;
    run.set_type("command");
    run.set_terminal("s" + std::to_string(s));
    run.set_action_id("r" + std::to_string(s));
    run.set_command(command);
    sidecar.bridge.send(run);
    ids.push_back(run.action_id());
  }
  for (const auto& id : ids)
    if (!sidecar.bridge.nextTerminalResponse(id, 60s)) return {};
  std::vector<long> shells;
  for (const auto& p : processes())
    if (p.ppid == sidecar.bridge.sidecarPid()) shells.push_back(p.pid);

  const auto start = steady::now();
  const auto status = sidecar.bridge.stopSidecar(30s);
  outcome o;
  o.seconds = std::chrono::duration<double>(steady::now() - start).count();
  // What was signalled needs a moment to go; what ignores everything stays.
  bool left = true;
  for (int i = 0; i < 100 && left; ++i) {
    const auto all = processes();
    left = std::any_of(all.begin(), all.end(), [&](const proc& p) {
      return std::find(shells.begin(), shells.end(), p.session) != shells.end();
    });
    if (left) std::this_thread::sleep_for(20ms);
  }
  o.clean = status == 0 && !left && static_cast<int>(shells.size()) == sessions;
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string binary = argc > 3 ? argv[3] : SIDECAR_BINARY;
  const std::string baseline = argc > 4 ? argv[4] : "";
  const std::string busy = "yes 0123456789 | head -c 300000000";
  std::printf("SIGTERM with %d sessions: busy (%s), idle (true)%s, %d rounds\n", sessions, busy.c_str(),
              baseline.empty() ? "" : ", and the baseline busy", rounds);
  std::printf("%-6s %10s %10s %12s %8s %s\n", "round", "busy s", "idle s", "baseline s", "ratio",
              "exit 0, nothing left");
  std::vector<double> busyTimes, idleTimes, baseTimes;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto b = shutdownAfter(binary, sessions, busy);
    const auto i = shutdownAfter(binary, sessions, "true");
    busyTimes.push_back(b.seconds);
    idleTimes.push_back(i.seconds);
    failures += !b.clean + !i.clean;
    double base = 0;
    bool baseClean = true;
    if (!baseline.empty()) {
      const auto o = shutdownAfter(baseline, sessions, busy);
      base = o.seconds;
      baseClean = o.clean;
      baseTimes.push_back(base);
    }
    std::printf("%-6d %10.2f %10.2f %12.2f %7.2fx %s%s\n", round + 1, b.seconds, i.seconds, base,
                base > 0 ? b.seconds / base : 0.0, b.clean && i.clean ? "yes" : "NO",
                baseClean ? "" : " (baseline: NO)");
  }
  const double mb = median(busyTimes), mi = median(idleTimes), mbase = median(baseTimes);
  std::printf("median %9.2f %10.2f %12.2f %7.2fx (goal: busy under 5 s)\n", mb, mi, mbase,
              mbase > 0 ? mb / mbase : 0.0);
  return failures == 0 ? 0 : 1;
}
