// Terminal requests through the real sidecar and the test bridge, on real
// bash shells: runs, interactive input, views, kills and resets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bridge_fixture.h"
#include "bridgekit.h"
#include "helpers.h"
#include "terminal/actions.h"
#include "terminal/shell.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bridgekit::tempDir;
using bridgekit::testBridge;
using Request = terminal::v1::Request;
using Response = terminal::v1::Response;
using terminal::testing::describe;
using terminal::testing::hasLine;
using terminal::testing::outputOf;
using terminal::testing::TerminalRequests;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(TerminalRequests, RunStreamsUpdatesAndFinishesWithTheExitStatus) {
  start();
  auto rs = run("t", "printf 'one\\ntwo\\n'");
  ASSERT_GE(rs.size(), 2u) << describe(rs);
  for (std::size_t i = 0; i + 1 < rs.size(); ++i) {
    EXPECT_EQ(rs[i].type(), "update");
    EXPECT_EQ(rs[i].terminal_status(), "running");
    EXPECT_EQ(rs[i].terminal(), "t");
  }
  const auto& fin = rs.back();
  EXPECT_EQ(fin.type(), "finish") << describe(rs);
  EXPECT_EQ(fin.result(), "");
  EXPECT_EQ(fin.terminal_status(), "idle");
  EXPECT_TRUE(hasLine(fin, "one") && hasLine(fin, "two")) << describe(rs);
  // The prompt lines are coloured; the first shows the command after it.
  const auto prompt = "\x1b[32m" + folder.path() + "$ \x1b[0m";
  EXPECT_EQ(fin.output(0), prompt + "printf 'one\\ntwo\\n'") << describe(rs);
  EXPECT_EQ(fin.output(fin.output_size() - 1), prompt) << describe(rs);

  struct statusCase {
    std::string command;
    std::string result;
  };
  for (const auto& c :
       std::vector<statusCase>{{"false", "exit code 1"}, {"sh -c 'exit 3'", "exit code 3"}, {"true", ""}}) {
    rs = run("t", c.command);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
    EXPECT_EQ(rs.back().result(), c.result) << c.command << describe(rs);
  }
}

// A line of the full width redrawn with carriage returns stays one line
// (the wrap waits for the next character), and escape sequences that are
// not CSI are applied or consumed, never shown as text.
TEST_F(TerminalRequests, OutputShowsWhatATerminalShows) {
  start();
  auto rs = run("t", "printf '\\r%0500d' 1 2 3; echo");
  ASSERT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), std::string(499, '0') + "3")) << describe(rs);
  EXPECT_FALSE(hasLine(rs.back(), std::string(499, '0') + "2")) << describe(rs);

  rs = run("t",
           "printf 'Unpacking a\\n\\0337\\033[24;0fProgress: [ 40%%]\\0338Setting up a\\n'; "
           "printf 'red\\033(B normal\\033=\\n'");
  const auto& fin = rs.back();
  ASSERT_EQ(fin.type(), "finish") << describe(rs);
  for (const auto* line : {"Unpacking a", "Setting up a", "red normal", "Progress: [ 40%]"})
    EXPECT_TRUE(hasLine(fin, line)) << line << describe(rs);
  for (const auto& line : fin.output())
    EXPECT_EQ(line.find("\x1b"
                        "7"),
              std::string::npos)
        << describe(rs);
}

// A full-screen program's drawing is gone once it leaves the alternate
// screen, sequences that only look like colours never show, and cursor
// targets far below the screen make no rows (once, 190 KB of them rendered
// to 16.8 MB an update): what tmux shows at the sessions' 24 by 500.
TEST_F(TerminalRequests, OutputIsTheScreensNotTheProgramsDrawing) {
  start();
  auto rs = run("t",
                "printf 'before\\n\\033[?1049hdrawn\\033[5;1Hmore\\033[?1049lafter\\n'; "
                "printf '\\033[>4;2mplain\\033[>4;m\\n'");
  ASSERT_EQ(rs.back().type(), "finish") << describe(rs);
  for (const auto* line : {"before", "after", "plain"}) EXPECT_TRUE(hasLine(rs.back(), line)) << line << describe(rs);
  for (const auto* line : {"drawn", "more"}) EXPECT_FALSE(hasLine(rs.back(), line)) << line << describe(rs);

  rs = run("t", "for i in $(seq 4000); do printf '\\033[99999B\\033[99999Cx\\033[9999;1H'; done; echo");
  ASSERT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), std::string(499, ' ') + "x")) << describe(rs);
  std::size_t bytes = 0;
  for (const auto& r : rs)
    for (const auto& line : r.output()) bytes += line.size();
  EXPECT_LT(bytes, 64u * 1024 * rs.size()) << describe(rs);
}

TEST_F(TerminalRequests, NormalisesTypeModeAndName) {
  start();
  const auto id = send(" COMMAND ", " ", "echo normal", " Run ");
  const auto rs = bridge.collectUntilFinal(id);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().terminal(), "shell");
  EXPECT_TRUE(bridge.waitForLog("handle terminal request action=\"" + id +
                                "\" type=\"command\" mode=\"Run\" terminal=\"shell\" exec_dir=\"\"\n"));
}

// A name with a line feed forged log lines; a 100 kB name made 100 kB lines.
TEST_F(TerminalRequests, NamesInLogLinesAreQuotedAndCapped) {
  start();
  const std::string forged = "x\nterminal t exited: forged";
  const std::string huge(100000, 'n');
  for (const auto& name : {forged, huge}) {
    const auto rs = run(name, "true");
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish");
    EXPECT_EQ(rs.back().terminal(), name);  // the bridge still gets the name as it is
  }
  EXPECT_TRUE(bridge.waitForLog("terminal finish action=\"a1\" terminal=\"x\\nterminal t exited: forged\" "));
  EXPECT_TRUE(bridge.waitForLog("terminal=\"" + std::string(64, 'n') + "\"+99936 bytes "));
  std::istringstream log(bridge.log());
  for (std::string line; std::getline(log, line);) {
    EXPECT_LT(line.size(), 1024u);
    if (line.find("exited: forged") != std::string::npos) {
      EXPECT_NE(line.find("\"x\\nterminal t"), std::string::npos) << line;
    }
  }
}

TEST_F(TerminalRequests, ExecDirWithASpaceRunsThere) {
  start();
  const auto dir = folder.path() + "/dir with space";
  fs::create_directory(dir);
  const auto rs = run("t", "pwd", " " + dir + " ");
  ASSERT_FALSE(rs.empty());
  const auto& fin = rs.back();
  EXPECT_EQ(fin.type(), "finish") << describe(rs);
  EXPECT_TRUE(hasLine(fin, dir)) << describe(rs);
  EXPECT_TRUE(fin.output(0).ends_with("$ \x1b[0mpwd")) << describe(rs);
}

TEST_F(TerminalRequests, RefusedAndEmptyCommandsWriteNothing) {
  start();
  const auto marker = folder.path() + "/ran";
  auto rs = run("t", "touch " + marker + " # rm -rf /");
  ASSERT_EQ(rs.size(), 1u) << describe(rs);
  EXPECT_EQ(rs[0].type(), "error");
  EXPECT_EQ(rs[0].result(), "blocked: potentially destructive command (contains \"rm -rf /\")");
  EXPECT_EQ(rs[0].terminal(), "t");
  EXPECT_EQ(rs[0].terminal_status(), "idle");
  rs = run("t", " \t ");
  ASSERT_EQ(rs.size(), 1u) << describe(rs);
  EXPECT_EQ(rs[0].type(), "error");
  EXPECT_EQ(rs[0].result(), "must provide command");
  // A run after them sees the shell as they left it.
  rs = run("t", "echo after");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_FALSE(fs::exists(marker));
  // The log is written on a thread of its own: a quick run may close before its line is out.
  EXPECT_TRUE(bridge.waitForLog("terminal run "));
  EXPECT_EQ(bridge.countInLog("terminal run "), 1u);
  EXPECT_TRUE(bridge.waitForLog("terminal \"t\" blocked dangerous command: blocked: potentially destructive"));
}

TEST_F(TerminalRequests, BackgroundCommandEndsAtOnceWithAPrivateLog) {
  start();
  // The change of directory is part of what runs in the background.
  const auto dir = folder.path() + "/sub";
  fs::create_directory(dir);
  const auto rs = run("bg", "sleep 0.3; pwd &", dir);
  ASSERT_FALSE(rs.empty());
  const auto& fin = rs.back();
  ASSERT_EQ(fin.type(), "finish") << describe(rs);
  std::smatch m;
  std::string logPath;
  const std::regex notice(R"(^\[backgrounded\] log:(/tmp/terminal-bg-bg-\d+\.log)$)");
  for (const auto& line : fin.output())
    if (std::regex_match(line, m, notice)) logPath = m[1];
  ASSERT_FALSE(logPath.empty()) << describe(rs);
  struct stat st {};
  ASSERT_EQ(::lstat(logPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readFile(logPath) != dir + "\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(logPath), dir + "\n");
  fs::remove(logPath);
}

// The log's name can be guessed: a link planted there must not be followed.
TEST_F(TerminalRequests, BackgroundLogPathHeldByALinkIsRefused) {
  start();
  const std::string name = "bgsym" + std::to_string(::getpid());
  ASSERT_EQ(run(name, "true").back().type(), "finish");  // the shell is up and its prompt consumed
  const auto target = folder.path() + "/target";
  std::vector<std::string> planted;
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (auto ms = now; ms < now + 4000; ++ms) {
    auto path = "/tmp/terminal-bg-" + name + "-" + std::to_string(ms) + ".log";
    if (::symlink(target.c_str(), path.c_str()) == 0) planted.push_back(std::move(path));
  }
  const auto marker = folder.path() + "/ran";
  const auto rs = run(name, "touch " + marker + " &");
  for (const auto& p : planted) ::unlink(p.c_str());
  ASSERT_EQ(rs.size(), 1u) << describe(rs);
  EXPECT_EQ(rs[0].type(), "error");
  EXPECT_TRUE(std::regex_match(
      rs[0].result(), std::regex("failed to run command: open /tmp/terminal-bg-" + name + R"(-\d+\.log: file exists)")))
      << rs[0].result();
  // Nothing ran, and the next run in the same shell is not held up.
  const auto after = run(name, "echo after");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().type(), "finish") << describe(after);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(TerminalRequests, SendLineAnswersACommandWaitingForInput) {
  start();
  const auto runId = send("command", "in", "echo ready; read -r x; echo got:$x");
  ASSERT_TRUE(awaitLine(runId, "ready"));
  const auto r = ask("command", "in", "hello", "send_line");
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "string 'hello\\n' sent to the terminal");
  EXPECT_EQ(r.terminal(), "in");
  const auto rs = bridge.collectUntilFinal(runId);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), "got:hello")) << describe(rs);
}

// Regression: what an idle shell printed was read into nothing, so a line
// typed into it was answered without its output, and a later view never
// showed it. It is kept, apart from the next run's output, and a background
// job that prints just before a run does not land in the run.
TEST_F(TerminalRequests, WhatAnIdleShellPrintsIsShownAndKeptApartFromTheNextRun) {
  start();
  ASSERT_EQ(run("idle", "true").back().type(), "finish");
  const auto line = ask("command", "idle", "echo hi", "send_line");
  EXPECT_EQ(line.type(), "action_finish");
  EXPECT_EQ(line.terminal_status(), "idle");
  EXPECT_TRUE(hasLine(line, "hi")) << line.ShortDebugString();

  // The job's text does not hold what it prints: the shell's notice of its
  // end, in the next run's output, shows the text.
  const auto printed = folder.path() + "/printed";
  EXPECT_TRUE(hasLine(ask("command", "idle", "(sleep 0.3; echo BG-$((6*7)); : > '" + printed + "') &", "send_line"),
                      "\x1b[32m" + folder.path() + "$ \x1b[0m"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(printed) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const auto rs = run("idle", "echo next");
  ASSERT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), "next")) << describe(rs);
  for (const auto& r : rs)
    for (const auto& l : r.output()) EXPECT_EQ(l.find("BG-42"), std::string::npos) << describe(rs);

  const auto all = ask("view", "idle");
  const auto shown = outputOf(all);
  EXPECT_TRUE(hasLine(all, "hi")) << all.ShortDebugString();
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& l) {
    return l.find("BG-42") != std::string::npos;
  })) << all.ShortDebugString();
}

TEST_F(TerminalRequests, SendKeyTypesDecodedBytesAndAnswersInUTF8) {
  start();
  const auto runId = send("command", "key", "echo ready; read -r x; printf '%s' \"$x\" | od -An -tx1");
  ASSERT_TRUE(awaitLine(runId, "ready"));
  // The escape sequence of the cursor-up key, then a byte that is not UTF-8.
  const auto r = ask("command", "key", "\\x1b[A\\xff", "send_key");
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "key '\x1b[A\xef\xbf\xbd' sent to the terminal");
  EXPECT_EQ(ask("command", "key", "", "send_line").type(), "action_finish");
  const auto rs = bridge.collectUntilFinal(runId);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), " 1b 5b 41 ff")) << describe(rs);
}

TEST_F(TerminalRequests, SendControlInterruptsTheCommand) {
  start();
  // The job prints "ready" itself, so the interrupt reaches it whenever it comes.
  const auto runId = send("command", "ctl", "sh -c 'echo ready; exec sleep 30'");
  ASSERT_TRUE(awaitLine(runId, "ready"));
  const auto r = ask("command", "ctl", " c ", "send_control");
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "control 'c' sent to the terminal");
  const auto rs = bridge.collectUntilFinal(runId);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "exit code 130");
}

TEST_F(TerminalRequests, ErrorTextsQuoteWhatWasSent) {
  start();
  struct testCase {
    std::string type, mode, command, result, terminal;
  };
  const std::vector<testCase> cases = {
      {"command", "send_control", "cc", "Control command must be a single character", "e"},
      {"command", "send_control", "", "Control command must be a single character", "e"},
      {"command", "send_key", "  ", "command must be defined", "e"},
      {"command", " Send_Text ", "x", "Invalid mode:  Send_Text ", "e"},
      {" Bogus ", "", "x", "Invalid message type:  Bogus ", "e"},
      {"bogus", "", "", "Invalid message type: bogus", "shell"},
  };
  for (const auto& c : cases) {
    const auto r = ask(c.type, c.terminal == "shell" ? "" : c.terminal, c.command, c.mode);
    EXPECT_EQ(r.type(), "error") << c.result;
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.terminal(), c.terminal);
    EXPECT_EQ(r.terminal_status(), "idle");
  }
}

TEST_F(TerminalRequests, ViewShowsAllHistoryAndViewLastTheLastCommand) {
  start();
  ASSERT_EQ(run("v", "echo first").back().type(), "finish");
  ASSERT_EQ(run("v", "echo second").back().type(), "finish");
  const auto all = ask("view", "v");
  EXPECT_EQ(all.type(), "history");
  EXPECT_EQ(all.terminal_status(), "idle");
  EXPECT_TRUE(hasLine(all, "first") && hasLine(all, "second")) << all.ShortDebugString();
  const auto last = ask("view_last", "v");
  EXPECT_EQ(last.type(), "history");
  EXPECT_FALSE(hasLine(last, "first")) << last.ShortDebugString();
  EXPECT_TRUE(hasLine(last, "second")) << last.ShortDebugString();
}

TEST_F(TerminalRequests, KillProcessEndsTheShellAndLeavesAFreshOne) {
  start();
  // A job deaf to the interrupt: only the end of the shell ends the run.
  const auto runId = send("command", "k", "sh -c 'trap \"\" INT; echo ready; exec sleep 30'");
  ASSERT_TRUE(awaitLine(runId, "ready"));
  const auto r = ask("kill_process", "k");
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "process killed");
  EXPECT_EQ(r.terminal_status(), "idle");
  EXPECT_TRUE(hasLine(r, "ready")) << r.ShortDebugString();
  // Asked right after the reply, a view already sees the fresh shell.
  const auto view = ask("view", "k");
  EXPECT_EQ(view.output_size(), 0) << view.ShortDebugString();
  const auto rs = bridge.collectUntilFinal(runId);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "error");
  EXPECT_EQ(rs.back().result(), "terminal closed before command finished");
  EXPECT_EQ(run("k", "echo alive").back().type(), "finish");
}

// kill_process while the terminal's input is full (a line of several
// megabytes sent to a command that reads nothing, its writer blocked): the
// kill never waits on the terminal, and the end of the shell closes the run.
TEST_F(TerminalRequests, KillProcessEndsARunWhoseInputIsFull) {
  start();
  const auto runId = send("command", "long", "sh -c 'trap \"\" INT; echo ready; exec sleep 30'");
  ASSERT_TRUE(awaitLine(runId, "ready"));
  send("command", "long", std::string(4 << 20, 'x'), "send_line");
  ASSERT_TRUE(bridge.waitForLog("send_line"));
  const auto killId = send("kill_process", "long");
  const auto r = bridge.nextTerminalResponse(killId, 5s);
  ASSERT_TRUE(r) << "no reply to kill_process";
  EXPECT_EQ(r->result(), "process killed");
  const auto rs = bridge.collectUntilFinal(runId, 5s);
  ASSERT_FALSE(rs.empty()) << "the run did not close";
  EXPECT_EQ(rs.back().type(), "error") << rs.back().ShortDebugString().substr(0, 300);
  EXPECT_EQ(run("long", "echo alive").back().type(), "finish");
}

TEST_F(TerminalRequests, ResetTexts) {
  start();
  auto r = ask("reset", "r");
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "terminal reset success");
  EXPECT_EQ(r.terminal(), "r");
  EXPECT_EQ(r.terminal_status(), "idle");
  r = ask("RESET_ALL", "");
  EXPECT_EQ(r.type(), "action_finish");
  EXPECT_EQ(r.result(), "all terminals reset success");
  EXPECT_EQ(r.terminal(), "shell");
}

TEST_F(TerminalRequests, ARunOnABusyNameGoesToTheNextWithTheNoticeFirst) {
  start();
  const auto busyId = send("command", "busy", "echo ready; sleep 1");
  ASSERT_TRUE(awaitLine(busyId, "ready"));
  const auto rs = run("busy", "echo two");
  ASSERT_GE(rs.size(), 2u) << describe(rs);
  EXPECT_EQ(rs[0].type(), "update");
  EXPECT_EQ(rs[0].result(),
            "---\n[INFO] Shell session 'busy' busy with running commands. Switched to session 'busy-1'.\n---");
  for (std::size_t i = 1; i < rs.size(); ++i) EXPECT_EQ(rs[i].result(), "") << describe(rs);
  for (const auto& r : rs) EXPECT_EQ(r.terminal(), "busy-1");
  EXPECT_EQ(rs.back().type(), "finish");
  EXPECT_TRUE(hasLine(rs.back(), "two"));
  EXPECT_EQ(bridge.collectUntilFinal(busyId).back().type(), "finish");
}

TEST_F(TerminalRequests, OutputIsCutToMaxTokenFromEitherEnd) {
  start();
  auto rs = run("m", "seq 1 50", "", 3, "FRONT");
  ASSERT_FALSE(rs.empty());
  const auto prompt = "\x1b[32m" + folder.path() + "$ \x1b[0m";
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{"50", prompt})) << describe(rs);
  rs = run("m", "seq 1 50", "", 6, "back");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "seq 1 50", "1", "2"})) << describe(rs);
}

// Output far beyond the queue and the kept 256 KiB, read in batches: nothing
// is lost at the end, the exit code is exact, and every update holds the
// whole output so far (its last number never goes back).
TEST_F(TerminalRequests, LongOutputArrivesWholeToItsLastLine) {
  start();
  const auto id = send("command", "long", "seq 1 300000", "run", "", 100'000'000);
  const auto rs = bridge.collectUntilFinal(id, 120s);
  ASSERT_FALSE(rs.empty());
  const auto& fin = rs.back();
  ASSERT_EQ(fin.type(), "finish") << fin.ShortDebugString().substr(0, 500);
  EXPECT_EQ(fin.result(), "");
  ASSERT_GE(fin.output_size(), 2);
  EXPECT_EQ(fin.output(fin.output_size() - 2), "300000");
  long last = 0;
  for (std::size_t i = 0; i + 1 < rs.size(); ++i) {
    long highest = 0;
    for (const auto& line : rs[i].output())
      if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
        highest = std::max(highest, std::stol(line));
    EXPECT_GE(highest, last) << "update " << i;
    last = highest;
  }
}

TEST_F(TerminalRequests, AShellThatExitsEndsTheRunAndLaterRunsFail) {
  start();
  auto rs = run("x", "exit 3");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "error");
  EXPECT_EQ(rs.back().result(), "terminal closed before command finished");
  EXPECT_EQ(rs.back().terminal(), "x");
  rs = run("x", "echo again");
  ASSERT_EQ(rs.size(), 1u) << describe(rs);
  EXPECT_EQ(rs[0].type(), "error");
  EXPECT_TRUE(rs[0].result().starts_with("failed to run command: ")) << rs[0].result();
}

// A shell whose first prompt comes after the 500 ms look-out: a run must
// still end at its own prompt instead of waiting for another one.
TEST_F(TerminalRequests, SlowStartingShellStillFinishes) {
  const auto realBash = terminal::lookPath("bash", std::getenv("PATH") ? std::getenv("PATH") : "");
  ASSERT_FALSE(realBash.err) << realBash.err.message();
  const tempDir bin;
  {
    std::ofstream script(bin.file("bash"));
    script << "#!/bin/sh\nsleep 0.6\nexec '" << realBash.path << "' \"$@\"\n";
  }
  fs::permissions(bin.file("bash"), fs::perms::owner_all);
  start({{"PATH", bin.path() + ":" + std::getenv("PATH")}});
  for (int i = 0; i < 3; ++i) {
    const auto rs = run("slow" + std::to_string(i), "echo hi");
    ASSERT_FALSE(rs.empty()) << "no finish within the time-out";
    EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
    EXPECT_TRUE(hasLine(rs.back(), "hi")) << describe(rs);
  }
}

TEST(KillProcessGraceful, FailsOnAShellAlreadyReaped) {
  terminal::testing::logCapture log;
  auto s = terminal::testing::startShell("t");
  ASSERT_TRUE(s);
  s->writePTY("exit 3\n");
  ASSERT_TRUE(log.waitFor("terminal \"t\" exited: exit status 3"));  // reaped
  EXPECT_FALSE(terminal::killProcessGraceful(*s));
  EXPECT_TRUE(log.contains("terminal \"t\" SIGTERM failed: process already finished"));
}

}  // namespace
