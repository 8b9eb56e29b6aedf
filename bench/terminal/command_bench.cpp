// A command through the sidecar against the same command typed into a bare
// interactive shell, in one run of this program so that the ratio holds on a
// noisy machine.
//
// For each command the sidecar's time is from sending the "command" request
// (max_token 2000, from the front) to its "finish", after the shell has been
// quiet for 300 ms. The baseline is `bash --noprofile --norc -i` on a
// pseudo-terminal of the same size: the command typed, the output read in
// 1 KiB reads until the next prompt; plus one stat round trip through the
// same bridge, the least any request through the sidecar can cost. The
// table shows the medians, their ratio, the number of updates of the last
// run and the sidecar's CPU time over the runs (from /proc, Linux only).
// A last line checks that a 10 MB run loses nothing: with the budget large
// enough for the whole rendering, its output ends with the last number and
// the exit code is 0.
//
//   build/bench/terminal/command_bench [REPEATS [SIDECAR]]
//
// REPEATS (default 5) is the number of runs of seq 1 MB; true runs twice as
// often, seq 10 MB once per five. SIDECAR is another build of the sidecar to
// measure (this build's by default).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bare_shell.h"
#include "proc_stats.h"
#include "sidecar_under_test.h"

namespace {

using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct benchCase {
  std::string label;
  std::string command;
  int repeats;
};

}  // namespace

int benchMain(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::sidecarUnderTest sidecar(argc > 2 ? argv[2] : SIDECAR_BINARY);
  bench::bareShell bare;
  sidecar.run("true", 2000, "front");  // the session's shell starts outside the measure

  std::vector<double> trips;
  for (int i = 0; i < 10; ++i) trips.push_back(sidecar.statRoundTrip());
  const double trip = median(trips);

  const std::vector<benchCase> cases = {
      {"true", "true", repeats * 2},
      {"seq 1 MB", "seq 1 160000", repeats},
      {"seq 10 MB", "seq 1 1400000", std::max(1, repeats / 5)},
  };
  std::printf("stat round trip %.2f ms; sidecar pid %d\n", trip, static_cast<int>(sidecar.pid()));
  std::printf("%-10s %12s %12s %8s %8s %14s\n", "command", "sidecar ms", "bare+rt ms", "ratio", "updates",
              "sidecar cpu s");
  for (const auto& c : cases) {
    std::vector<double> viaSidecar;
    std::vector<double> viaBare;
    int updates = 0;
    double cpu = 0;
    for (int i = 0; i < c.repeats; ++i) {
      std::this_thread::sleep_for(300ms);  // a quiet shell
      const double before = bench::cpuSeconds(sidecar.pid());
      auto out = sidecar.run(c.command, 2000, "front");
      cpu += bench::cpuSeconds(sidecar.pid()) - before;
      viaSidecar.push_back(out.millis);
      updates = out.updates;
      viaBare.push_back(bare.run(c.command));
    }
    const double base = median(viaBare) + trip;
    std::printf("%-10s %12.1f %12.1f %7.1fx %8d %14.3f\n", c.label.c_str(), median(viaSidecar), base,
                median(viaSidecar) / base, updates, cpu / c.repeats);
  }

  // Nothing lost: the whole rendering (the last 256 KiB of output) fits the budget.
  std::this_thread::sleep_for(300ms);
  const auto whole = sidecar.run("seq 1 1400000", 100'000'000, "");
  const auto& lines = whole.closing.output();
  const bool endsRight = std::any_of(lines.end() - std::min(lines.size(), 2), lines.end(),
                                     [](const std::string& l) { return l == "1400000"; });
  const bool exitedZero = whole.closing.result().empty();
  std::printf("seq 1 1400000 whole: last number %s, exit code %s\n", endsRight ? "present" : "MISSING",
              exitedZero ? "0" : whole.closing.result().c_str());
  return endsRight && exitedZero ? 0 : 1;
}

int main(int argc, char** argv) {
  return bench::runBench([&] { return benchMain(argc, argv); });
}
