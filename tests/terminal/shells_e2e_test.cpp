// Runs through the real sidecar on each kind of shell it starts: bash from
// PATH, zsh named by SHELL, and /bin/sh (dash on Debian) when neither is
// there. The shell is chosen the way a user's environment chooses it: PATH
// leads to a folder of links to every program but bash, and SHELL names zsh
// or is blank.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "bridge_fixture.h"
#include "terminal/shell.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using terminal::testing::describe;
using terminal::testing::hasLine;
using terminal::testing::outputOf;
using Response = terminal::v1::Response;

enum class shellKind { bash, zsh, sh };

std::string kindName(const ::testing::TestParamInfo<shellKind>& info) {
  switch (info.param) {
    case shellKind::bash: return "bash";
    case shellKind::zsh: return "zsh";
    case shellKind::sh: return "sh";
  }
  return "unknown";
}

std::string pathVar() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

// Whether pid runs (a zombie does not).
bool processLives(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // no /proc: kill has to do
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

::testing::AssertionResult waitGone(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (processLives(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << pid << " still runs";
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionSuccess();
}

class Shells : public terminal::testing::TerminalRequests, public ::testing::WithParamInterface<shellKind> {
 protected:
  // A folder of links to every program on PATH but bash: on it, the sidecar
  // finds no bash and goes by SHELL.
  static void SetUpTestSuite() {
    withoutBash = std::make_unique<bridgekit::tempDir>();
    const auto path = pathVar();
    for (std::size_t start = 0; start <= path.size();) {
      auto end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const fs::path dir = path.substr(start, end - start);
      start = end + 1;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
        const auto name = e.path().filename().string();
        if (name == "bash" || name == "rbash") continue;
        fs::create_symlink(e.path(), fs::path(withoutBash->path()) / name, ec);  // the first on PATH wins
      }
    }
  }
  static void TearDownTestSuite() { withoutBash.reset(); }

  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> env;
    if (GetParam() != shellKind::bash) {
      std::string shell;
      if (GetParam() == shellKind::zsh) {
        const auto zsh = terminal::lookPath("zsh", pathVar());
        if (zsh.err) GTEST_SKIP() << "no zsh on PATH";
        shell = zsh.path;
      }
      env = {{"PATH", withoutBash->path()}, {"SHELL", shell}};
    }
    start(env);
    prompt = "\x1b[32m" + folder.path() + "$ \x1b[0m";
  }

  // The pid a run printed after tag and a colon.
  static int pidAfter(const Response& r, const std::string& tag) {
    const std::regex line(tag + ":(\\d+)");
    std::smatch m;
    for (const auto& l : r.output())
      if (std::regex_match(l, m, line)) return std::stoi(m[1]);
    return 0;
  }

  inline static std::unique_ptr<bridgekit::tempDir> withoutBash;
  std::string prompt;
};

INSTANTIATE_TEST_SUITE_P(EachShell, Shells, ::testing::Values(shellKind::bash, shellKind::zsh, shellKind::sh),
                         kindName);

// dash never finished (no status in its prompt); zsh added its partial-line
// mark as a last line; a cut final prompt could end a run.
TEST_P(Shells, ARunFinishesWithItsStatusAndTheOutputAsShown) {
  auto rs = run("t", "echo hi");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "");
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "echo hi", "hi", prompt})) << describe(rs);
  for (const auto& [command, result] : std::map<std::string, std::string>{{"false", "exit code 1"},
                                                                         {"sh -c 'exit 3'", "exit code 3"}}) {
    rs = run("t", command);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
    EXPECT_EQ(rs.back().result(), result) << describe(rs);
    EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + command, prompt})) << describe(rs);
  }
}

// A command of two lines finished after its first, with status 0.
TEST_P(Shells, AMultiLineCommandRunsAsOneUnit) {
  auto rs = run("t", "true\nsleep 1; false");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "exit code 1") << describe(rs);
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "true", "sleep 1; false", prompt}))
      << describe(rs);

  // Quotes, "!", "%", backslashes and a change of directory survive.
  fs::create_directory(folder.path() + "/sub");
  rs = run("t", "printf '%s\\n' \"a!b\" 'c\\d'\r\necho \"50% done\" in \"$(basename \"$PWD\")\"", folder.path() + "/sub");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), "a!b") && hasLine(rs.back(), "c\\d") && hasLine(rs.back(), "50% done in sub"))
      << describe(rs);
}

// A file line like a prompt took the command's echo; a marker in a file
// ended the run at once.
TEST_P(Shells, OutputIsShownAsItCameEvenWhenItLooksLikeAPrompt) {
  {
    std::ofstream notes(folder.file("notes.txt"));
    notes << "$ git clone https://example.org/x.git && cd x\n__VOREL_PROMPT__0__/x$ ls\n";
  }
  ASSERT_EQ(run("t", "true").back().type(), "finish");  // the next run starts after a consumed prompt
  const std::string command = "cat notes.txt; sleep 1; echo after";
  const auto rs = run("t", command);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(outputOf(rs.back()),
            (std::vector<std::string>{prompt + command, "$ git clone https://example.org/x.git && cd x",
                                      "__VOREL_PROMPT__0__/x$ ls", "after", prompt}))
      << describe(rs);
}

// "<F13>echo still-alive" ran instead of the command.
TEST_P(Shells, TextLeftOnTheInputLineIsCleared) {
  ASSERT_EQ(run("t", "true").back().type(), "finish");
  EXPECT_EQ(ask("command", "t", "<F13>", "send_key").type(), "action_finish");
  const auto rs = run("t", "echo still-alive");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "") << describe(rs);
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "echo still-alive", "still-alive", prompt}))
      << describe(rs);
}

// Only the shell's pid got the signal: its jobs went on under init.
TEST_P(Shells, KillResetAndShutdownEndTheShellsJobs) {
  struct jobs {
    int plain, trapper, nohuped;
  };
  // Each job leaves a file once its signal handling is in place.
  const auto startJobs = [&](const std::string& name) {
    const auto rs = run(name, "sleep 300 & echo plain:$!; "
                              "sh -c 'trap \"echo hup\" HUP; : > " + name + "-trapping; while :; do sleep 1; done' & "
                              "echo trapper:$!; "
                              "nohup sh -c ': > " + name + "-ignoring; exec sleep 300' >/dev/null 2>&1 & "
                              "echo nohup:$!");
    EXPECT_FALSE(rs.empty());
    if (rs.empty()) return jobs{};
    const jobs j{pidAfter(rs.back(), "plain"), pidAfter(rs.back(), "trapper"), pidAfter(rs.back(), "nohup")};
    EXPECT_TRUE(j.plain > 0 && j.trapper > 0 && j.nohuped > 0) << describe(rs);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(fs::exists(folder.file(name + "-trapping")) && fs::exists(folder.file(name + "-ignoring"))) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return j;
  };
  const auto expectEnded = [](const jobs& j) {
    if (j.plain <= 0 || j.trapper <= 0 || j.nohuped <= 0) return;
    EXPECT_TRUE(waitGone(j.plain));
    EXPECT_TRUE(waitGone(j.trapper));  // past SIGHUP, by SIGKILL
    EXPECT_TRUE(processLives(j.nohuped)) << "a process that ignores SIGHUP is left, as a terminal leaves it";
    ::kill(j.nohuped, SIGKILL);
  };

  const auto killed = startJobs("k");
  EXPECT_EQ(ask("kill_process", "k").result(), "process killed");
  expectEnded(killed);

  const auto reset = startJobs("r");
  EXPECT_EQ(ask("reset", "r").result(), "terminal reset success");
  expectEnded(reset);

  const auto shutdown = startJobs("s");
  EXPECT_EQ(bridge.stopSidecar(), 0);
  expectEnded(shutdown);
}

}  // namespace
