// Long commands through the sidecar, which hands a command that cannot be
// typed as it is to the shell through a file, against their floor: the same
// text evaluated from a file by a bare bash (eval "$(<file)" typed into it),
// plus a stat round trip. For scale, the text typed as it is into the bare
// bash, as such commands reached the shell before (for the smallest size
// only: a line editor takes it key by key), and the floor in dash and zsh.
//
//   build/bench/terminal/long_command_bench [REPEATS]
//
// The command is ": '<x repeated>'; echo done": the shell reads and parses
// all of it and prints one line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_shell.h"
#include "sidecar_under_test.h"
#include "terminal/shell.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string commandOf(std::size_t bytes) { return ": '" + std::string(bytes, 'x') + "'; echo done"; }

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  return !terminal::lookPath(program, path ? path : "").err;
}

}  // namespace

int benchMain(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  bench::sidecarUnderTest sidecar(SIDECAR_BINARY);
  sidecar.run("true", 100, "");  // the session's shell starts outside the measure
  std::vector<double> trips;
  for (int i = 0; i < 10; ++i) trips.push_back(sidecar.statRoundTrip());
  const double trip = median(trips);

  const bridgekit::tempDir dir;
  const auto file = dir.file("command");
  bench::bareShell bash;
  std::printf("stat round trip %.2f ms\n", trip);
  std::printf("%-8s %12s %14s %8s %16s\n", "command", "sidecar ms", "bash file+rt", "ratio", "bash typed ms");
  for (const std::size_t bytes : {std::size_t{100'000}, std::size_t{1'000'000}, std::size_t{10'000'000}}) {
    const auto command = commandOf(bytes);
    std::ofstream(file, std::ios::trunc) << command;
    std::vector<double> viaSidecar, viaFile;
    for (int i = 0; i < repeats; ++i) {
      std::this_thread::sleep_for(300ms);  // a quiet shell
      viaSidecar.push_back(sidecar.run(command, 100, "").millis);
      viaFile.push_back(bash.run("eval \"$(<" + file + ")\""));
    }
    // Typed as it is, as such a command reached the shell before.
    std::string typed = "-";
    if (bytes <= 100'000) typed = std::to_string(static_cast<int>(bash.run(command)));
    const double base = median(viaFile) + trip;
    std::printf("%-8s %12.1f %14.1f %7.1fx %16s\n", (std::to_string(bytes / 1000) + " kB").c_str(), median(viaSidecar),
                base, median(viaSidecar) / base, typed.c_str());
  }

  // The same floor in the other shells the sidecar runs.
  std::ofstream(file, std::ios::trunc) << commandOf(10'000'000);
  struct other {
    const char* program;
    std::vector<std::string> args;
    std::string typed;
  };
  for (const auto& o : {other{"dash", {"-i"}, "eval \"$(cat " + file + ")\""},
                        other{"zsh", {"-f", "-i"}, "eval \"$(<" + file + ")\""}}) {
    if (!onPath(o.program)) continue;
    bench::bareShell shell(o.program, o.args);
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) times.push_back(shell.run(o.typed));
    std::printf("10000 kB from a file in bare %s: %.1f ms\n", o.program, median(times));
  }
  return 0;
}

int main(int argc, char** argv) {
  return bench::runBench([&] { return benchMain(argc, argv); });
}
