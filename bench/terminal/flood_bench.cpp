// Many sessions streaming large outputs at once, as a bridge running several
// verbose builds does: SESSIONS sessions each run `yes | head -c BYTES`
// together, ROUNDS times, the bridge reading at full speed. Prints each
// round's time and throughput, and the same commands run together in the
// same round on bare pseudo-terminals of the same size, read to their end in
// 1 KiB reads, for a ratio; exits 1 when the sidecar went away or a run did
// not finish with exit code 0.
//
//   build/bench/terminal/flood_bench [SESSIONS [ROUNDS [BYTES [SIDECAR]]]]
//
// Defaults: 16 sessions, 3 rounds, 200000000 bytes each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridgekit.h"
#include "terminal/pty.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double secondsSince(steady::time_point start) { return std::chrono::duration<double>(steady::now() - start).count(); }

// The command run by `sessions` shells at once, each on a bare
// pseudo-terminal read to its end.
double bareSeconds(const std::string& command, int sessions) {
  const auto start = steady::now();
  std::vector<std::thread> readers;
  for (int s = 0; s < sessions; ++s) {
    readers.emplace_back([&command] {
      terminal::ptyCommand cmd;
      cmd.path = "/bin/sh";
      cmd.args = {"-c", command};
      for (char** e = environ; *e != nullptr; ++e) cmd.env.emplace_back(*e);
      cmd.rows = 24;
      cmd.cols = 500;
      auto started = terminal::startPTY(cmd);
      if (started.err) return;
      std::string buf(1024, '\0');
      for (;;) {
        const auto r = started.handle->Read(buf);
        if (r.eof || r.err) break;
      }
      (void)started.handle->Wait();
    });
  }
  for (auto& r : readers) r.join();
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const long long bytes = argc > 3 ? std::atoll(argv[3]) : 200'000'000;
  bridgekit::connectedSidecar sidecar;
  if (!sidecar.start(argc > 4 ? argv[4] : SIDECAR_BINARY)) {
    std::fprintf(stderr, "the sidecar did not connect\n");
    return 1;
  }
  const std::string command = "yes | head -c " + std::to_string(bytes);
  const double megabytes = static_cast<double>(bytes) * sessions / 1e6;
  std::printf("%d sessions x %s, %d rounds\n", sessions, command.c_str(), rounds);
  std::printf("%-6s %12s %10s %12s %8s %s\n", "round", "sidecar s", "MB/s", "bare s", "ratio", "finished exit 0");
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = steady::now();
    std::vector<std::string> ids;
    for (int s = 0; s < sessions; ++s) {
      terminal::v1::Request run;
      run.set_type("command");
      run.set_terminal("flood" + std::to_string(s));
      run.set_action_id("r" + std::to_string(round) + "-" + std::to_string(s));
      run.set_command(command);
      run.set_max_token(2000);
      run.set_truncate_from("front");
      sidecar.bridge.send(run);
      ids.push_back(run.action_id());
    }
    int ok = 0;
    for (const auto& id : ids) {
      const auto rs = sidecar.bridge.collectUntilFinal(id, 1800s);
      if (!rs.empty() && rs.back().type() == "finish" && rs.back().result().empty()) ++ok;
    }
    const double seconds = secondsSince(start);
    const double bare = bareSeconds(command, sessions);
    std::printf("%-6d %12.2f %10.1f %12.2f %7.1fx %d/%d\n", round + 1, seconds, megabytes / seconds, bare,
                seconds / bare, ok, sessions);
    failures += sessions - ok;
    if (!sidecar.bridge.waitConnected(1s, 0)) {
      std::printf("the sidecar is gone\n");
      return 1;
    }
  }
  std::printf("%s\n", failures == 0 ? "all runs finished with exit code 0; the sidecar stayed up" : "FAILED");
  return failures == 0 ? 0 : 1;
}
