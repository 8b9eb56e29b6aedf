// The real sidecar through faults around it: a bridge that drops the
// connection (once during a run, and forty times over), stop signals and a
// vanishing parent during a run, a command that prints garbage, and a shell
// killed from outside; and an idle sidecar left alone.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridgekit.h"
#include "probe.h"
#include "sidecar_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using bridgekit::tempDir;
using bridgekit::testBridge;
using reliability::eventually;
using reliability::processGone;
using Response = terminal::v1::Response;

// Growth of the resident size that reconnections may leave behind: allocator
// arenas, not a leak.
constexpr long residentSlackKiB = 2 * 1024;

std::string describe(const std::vector<Response>& rs) {
  std::string out;
  for (const auto& r : rs) out += "\n" + r.ShortDebugString();
  return out;
}

// The last number that a line of the output holds alone.
std::optional<pid_t> pidIn(const Response& r) {
  std::optional<pid_t> found;
  for (const auto& line : r.output())
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) found = std::stoi(line);
  return found;
}

// Where the numbered lines of r stop counting up by one: "" when they all
// do. The first may be cut at its front by the rendering's window and the
// last of an update may be still being written, so neither counts.
std::string gapIn(const Response& r) {
  long previous = -1;
  bool first = true;
  const auto& lines = r.output();
  for (int i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.empty() || !std::all_of(line.begin(), line.end(), ::isdigit)) continue;
    if (std::exchange(first, false) || (i + 1 == lines.size() && r.type() == "update")) continue;
    const long n = std::stol(line);
    if (previous >= 0 && n != previous + 1) return fmt::format("{} after {}", n, previous);
    previous = n;
  }
  return "";
}

long lastNumber(const Response& r) {
  long last = -1;
  for (const auto& line : r.output())
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) last = std::stol(line);
  return last;
}

class Faults : public SidecarTest {
 protected:
  std::string send(const std::string& type, const std::string& terminal, const std::string& command = "") {
    terminal::v1::Request r;
    r.set_type(type);
    r.set_terminal(terminal);
    r.set_command(command);
    r.set_action_id("a" + std::to_string(++lastId));
    EXPECT_TRUE(bridge.send(r));
    return r.action_id();
  }

  std::vector<Response> run(const std::string& terminal, const std::string& command) {
    return bridge.collectUntilFinal(send("command", terminal, command));
  }

  // The pid of the shell behind a terminal session.
  std::optional<pid_t> shellPid(const std::string& terminal) {
    const auto rs = run(terminal, "echo $$");
    if (rs.empty() || rs.back().type() != "finish") return std::nullopt;
    return pidIn(rs.back());
  }

  // Waits for an update of the run that holds line; false when the run
  // ended or nothing came.
  ::testing::AssertionResult awaitLine(const std::string& runId, const std::string& line,
                                       std::vector<Response>* seen = nullptr) {
    return awaitLineWhere(
        runId, line, [&](const std::string& l) { return l == line; }, seen);
  }

  // The same for the first line that matches, described by what.
  template <class Match>
  ::testing::AssertionResult awaitLineWhere(const std::string& runId, const std::string& what, Match match,
                                            std::vector<Response>* seen = nullptr) {
    std::vector<Response> got;
    for (;;) {
      auto r = bridge.nextTerminalResponse(runId);
      if (!r) return ::testing::AssertionFailure() << "no update holds " << what << describe(got);
      got.push_back(*r);
      if (seen) seen->push_back(*r);
      if (r->type() != "update") return ::testing::AssertionFailure() << "the run ended first" << describe(got);
      if (std::any_of(r->output().begin(), r->output().end(), match)) return ::testing::AssertionSuccess();
    }
  }

  // Starts a command that prints "started", then its own pid, and sleeps;
  // returns its action id and the pid.
  std::pair<std::string, std::optional<pid_t>> startSleeper(const std::string& terminal) {
    const auto id = send("command", terminal, "echo started; sh -c 'echo $$; exec sleep 30'");
    std::vector<Response> seen;
    std::optional<pid_t> job;
    if (!awaitLine(id, "started", &seen)) return {id, std::nullopt};
    // The pid may come in the same update or a later one.
    for (int i = 0; i < 50 && !job; ++i) {
      job = pidIn(seen.back());
      if (job) break;
      auto r = bridge.nextTerminalResponse(id);
      if (!r) break;
      seen.push_back(*r);
    }
    return {id, job};
  }

  // The shells the sidecar runs: its children, each the leader of a session.
  std::vector<pid_t> shells() { return reliability::childrenOf(bridge.sidecarPid()); }

  int lastId = 0;
};

TEST_F(Faults, AnIdleSidecarIsNeverWoken) {
  // Every thread of a connected sidecar with a parent to watch and a shell
  // sleeps until something happens: no timer, tick or poll wakes it.
  if (reliability::sanitized) GTEST_SKIP() << "the sanitizers' runtimes have threads that wake periodically";
  start({{"PARENT_PID", std::to_string(::getpid())}});
  const auto rs = run("idle", "true");
  ASSERT_FALSE(rs.empty());
  ASSERT_EQ(rs.back().type(), "finish");
  const pid_t pid = bridge.sidecarPid();
  // The last reply's request thread may still be ending: let one window pass.
  std::this_thread::sleep_for(1s);
  const auto before = reliability::contextSwitches(pid);
  if (before.empty()) GTEST_SKIP() << "no /proc here";
  constexpr auto window = 10s;  // measured, not a wait for an event; longer than any tick we ever had (2 s)
  std::this_thread::sleep_for(window);
  const auto after = reliability::contextSwitches(pid);
  for (const auto& [thread, count] : before) {
    const auto it = after.find(thread);
    if (it == after.end()) continue;  // ended meanwhile
    EXPECT_EQ(it->second, count) << "thread " << thread << " woke " << it->second - count << " times in "
                                 << window.count() << " s";
  }
}

TEST_F(Faults, ARunGoesOnAcrossADroppedConnection) {
  start();
  const auto runId = send("command", "stream", "for i in $(seq 1 20); do echo tick $i; sleep 0.1; done");
  ASSERT_TRUE(awaitLine(runId, "tick 2"));
  bridge.dropConnection();
  ASSERT_TRUE(bridge.waitConnected());
  EXPECT_EQ(bridge.connectionCount(), 2);

  const auto rs = bridge.collectUntilFinal(runId);
  ASSERT_FALSE(rs.empty());
  const auto& fin = rs.back();
  ASSERT_EQ(fin.type(), "finish") << describe(rs);
  EXPECT_EQ(fin.result(), "");
  EXPECT_NE(std::find(fin.output().begin(), fin.output().end(), "tick 20"), fin.output().end()) << describe(rs);
  // Updates printed well after the reconnection reached the new connection.
  const bool lateUpdate = std::any_of(rs.begin(), rs.end() - 1, [](const Response& r) {
    return std::find(r.output().begin(), r.output().end(), "tick 15") != r.output().end();
  });
  EXPECT_TRUE(lateUpdate) << describe(rs);
}

TEST_F(Faults, FortyReconnectionsLeaveDescriptorsThreadsAndMemoryStable) {
  start();
  const auto pid = bridge.sidecarPid();
  auto cycle = [&](int n) -> ::testing::AssertionResult {
    bridge.dropConnection();
    if (!bridge.waitConnected()) return ::testing::AssertionFailure() << "no reconnection in cycle " << n;
    sandbox::v1::Request ping;
    ping.set_id("p" + std::to_string(n));
    ping.mutable_ping();
    if (!bridge.call(ping)) return ::testing::AssertionFailure() << "no pong in cycle " << n;
    return ::testing::AssertionSuccess();
  };
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(cycle(n));
  const int descriptors = bridgekit::openDescriptorCount(pid);
  const auto threads = reliability::threadCount(pid);
  const auto resident = reliability::residentKiB(pid);
  ASSERT_GT(descriptors, 0);

  for (int n = 5; n < 45; ++n) ASSERT_TRUE(cycle(n));
  EXPECT_EQ(bridge.connectionCount(), 46);
  EXPECT_TRUE(reliability::descriptorsBackTo(pid, descriptors));
  if (threads) {
    EXPECT_TRUE(eventually([&] { return reliability::threadCount(pid).value_or(0) <= *threads; },
                           "threads did not return to " + std::to_string(*threads)));
  }
  if (resident && !reliability::sanitized) {
    const auto after = reliability::residentKiB(pid);
    ASSERT_TRUE(after);
    EXPECT_LE(*after, *resident + residentSlackKiB) << "resident KiB before " << *resident;
  }
}

TEST_F(Faults, SigtermDuringARunExitsZeroAndLeavesNoShell) {
  start();
  const auto shell = shellPid("t");
  ASSERT_TRUE(shell);
  const auto [runId, job] = startSleeper("t");
  ASSERT_TRUE(job);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.stopSidecar(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(eventually([&] { return processGone(*shell); }, "the shell is still there"));
  EXPECT_TRUE(eventually([&] { return processGone(*job); }, "the running command is still there"));
  EXPECT_TRUE(bridge.log().find("sidecar shutting down") != std::string::npos);
}

TEST_F(Faults, ParentGoneDuringARunExitsZero) {
  pid_t parent = -1;
  char arg0[] = "sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&parent, "sleep", nullptr, nullptr, argv, environ), 0);
  start({{"PARENT_PID", std::to_string(parent)}});
  const auto [runId, job] = startSleeper("t");
  ASSERT_TRUE(job);

  // A shell deaf to the hang-up that the end of the process gives its terminal.
  const auto deaf = run("deaf", "trap '' HUP; echo $$");
  ASSERT_FALSE(deaf.empty());
  const auto deafShell = pidIn(deaf.back());
  ASSERT_TRUE(deafShell);

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);  // a zombie would still answer signal 0
  EXPECT_EQ(bridge.waitSidecarExit(5s), 0);
  EXPECT_NE(bridge.log().find(fmt::format("parent process {} exited, shutting down", parent)), std::string::npos);
  // Regression: the process ended at once, and a shell that ignores SIGHUP
  // went on running without it.
  EXPECT_NE(bridge.log().find("sidecar shutting down"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return processGone(*job); }, "the running command is still there"));
  EXPECT_TRUE(eventually([&] { return processGone(*deafShell); }, "the shell deaf to SIGHUP is still there"));
}

// Every process of every session ends with the sidecar, however busy the
// runs (how long it takes is bench/terminal/shutdown_bench's figure).
TEST_F(Faults, SigtermWithTwentyBusyRunsEndsEveryProcessOfEverySession) {
  start();
  std::vector<std::string> runs;
  for (int s = 0; s < 20; ++s)
    runs.push_back(send("command", fmt::format("busy{}", s), "yes 0123456789 | head -c 300000000"));
  for (const auto& id : runs) ASSERT_TRUE(bridge.nextTerminalResponse(id, 60s)) << id << " sent nothing";
  const auto sessions = shells();
  ASSERT_EQ(sessions.size(), 20u);
  ASSERT_FALSE(reliability::sessionMembers(sessions).empty());

  EXPECT_EQ(bridge.stopSidecar(20s), 0);
  EXPECT_TRUE(eventually([&] { return reliability::sessionMembers(sessions).empty(); },
                         "processes of the sessions are still there"));
  for (const auto shell : sessions) EXPECT_TRUE(processGone(shell)) << shell;
}

// Regression: a bridge that stopped reading for about 5 s made the pump drop
// queued output (hundreds of lines missing from inside it) while the finish
// still said exit 0.
TEST_F(Faults, ABridgeThatStopsReadingLosesNoLine) {
  start();
  // A quick start and then a stream slow enough for one update per read:
  // each carries the whole rendering, so the writes back up at once.
  constexpr long last = 440000;
  const auto runId =
      send("command", "flood", fmt::format("seq 1 40000; for i in $(seq 40001 {}); do echo $i; done", last));
  // Updates of a fast start are paced and cut to the budget: the first may
  // already show a later part of the count than its first line.
  const auto isCount = [](const std::string& l) {
    return !l.empty() && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  ASSERT_TRUE(awaitLineWhere(runId, "a number", isCount));
  bridge.pauseReading(true);
  std::this_thread::sleep_for(9s);  // the bridge away from its socket: nothing to await
  bridge.pauseReading(false);
  const auto rs = bridge.collectUntilFinal(runId, 120s);
  ASSERT_FALSE(rs.empty());
  ASSERT_EQ(rs.back().type(), "finish") << rs.back().ShortDebugString().substr(0, 300);
  EXPECT_EQ(rs.back().result(), "");
  for (const auto& r : rs) ASSERT_EQ(gapIn(r), "") << "in a " << r.type() << " of " << r.output_size() << " lines";
  EXPECT_EQ(lastNumber(rs.back()), last);
  EXPECT_EQ(bridge.log().find("dropped"), std::string::npos);
}

// Regression: the closing response of a run that ended while the bridge was
// away was lost, exit code and all; view_last showed the output alone.
TEST_F(Faults, ARunThatEndsWhileTheBridgeIsAwayLeavesItsExitCodeToViewLast) {
  start();
  const auto runId = send("command", "away", "echo started; sleep 1; echo ended; (exit 3)");
  ASSERT_TRUE(awaitLine(runId, "started"));
  bridge.refuseConnections(true);
  bridge.dropConnection();
  ASSERT_TRUE(bridge.waitForLog("terminal finish action=\"" + runId + "\" terminal=\"away\" exit_code=3"));
  bridge.refuseConnections(false);
  ASSERT_TRUE(bridge.waitConnected(20s));
  while (const auto r = bridge.nextTerminalResponse(runId, 0ms)) ASSERT_EQ(r->type(), "update") << "not lost";

  const auto viewId = send("view_last", "away");
  const auto last = bridge.nextTerminalResponse(viewId);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type(), "history");
  EXPECT_EQ(last->result(), "exit code 3");
  EXPECT_EQ(last->terminal_status(), "idle");
  EXPECT_NE(std::find(last->output().begin(), last->output().end(), "ended"), last->output().end())
      << last->ShortDebugString();
}

// Bytes of every kind: control characters, escape sequences cut short,
// bytes that are not UTF-8. (Every chunk renders the whole output again, so
// the amount is kept small; the renderer's fuzz target covers the rest.)
TEST_F(Faults, GarbageOutputIsRenderedAndTheSessionGoesOn) {
  std::mt19937 random(7);
  std::string garbage(64 * 1024, '\0');
  for (auto& c : garbage) c = static_cast<char>(random());
  std::ofstream(folder.file("garbage.bin"), std::ios::binary) << garbage;
  start();
  auto rs = run("g", "cat garbage.bin; echo; echo done");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << rs.back().ShortDebugString().substr(0, 500);
  EXPECT_NE(std::find(rs.back().output().begin(), rs.back().output().end(), "done"), rs.back().output().end());
  EXPECT_FALSE(bridge.nextOtherEnvelope(0ms));  // every message decoded
  EXPECT_EQ(bridge.log().find("invalid UTF-8"), std::string::npos);
  rs = run("g", "echo alive");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish");
  EXPECT_NE(std::find(rs.back().output().begin(), rs.back().output().end(), "alive"), rs.back().output().end());
}

TEST_F(Faults, AShellKilledFromOutsideEndsTheRunAndAResetRevivesIt) {
  start();
  const auto shell = shellPid("k");
  ASSERT_TRUE(shell);
  const int descriptors = bridgekit::openDescriptorCount(bridge.sidecarPid());
  const auto [runId, job] = startSleeper("k");
  ASSERT_TRUE(job);

  ASSERT_EQ(::kill(*shell, SIGKILL), 0);
  const auto rs = bridge.collectUntilFinal(runId);
  ASSERT_FALSE(rs.empty());
  const auto& end = rs.back();
  EXPECT_EQ(end.type(), "error") << describe(rs);
  EXPECT_EQ(end.result(), "terminal closed before command finished");
  EXPECT_EQ(end.terminal(), "k");
  EXPECT_EQ(end.terminal_status(), "idle");

  const auto reset = bridge.nextTerminalResponse(send("reset", "k"));
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->type(), "action_finish");
  EXPECT_EQ(reset->result(), "terminal reset success");
  const auto again = run("k", "echo alive");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().type(), "finish") << describe(again);
  EXPECT_NE(std::find(again.back().output().begin(), again.back().output().end(), "alive"),
            again.back().output().end());
  // The sidecar reaped it: not even a zombie is left; the fresh shell holds
  // what the killed one held, no more.
  EXPECT_TRUE(eventually([&] { return ::kill(*shell, 0) != 0; }, "the killed shell was not reaped"));
  EXPECT_TRUE(reliability::descriptorsBackTo(bridge.sidecarPid(), descriptors));
}

}  // namespace
