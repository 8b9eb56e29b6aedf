// Runs through the real sidecar on each kind of shell it starts: bash from
// PATH, zsh named by SHELL, and /bin/sh (dash on Debian) when neither is
// there. The shell is chosen the way a user's environment chooses it: PATH
// leads to a folder of links to every program but bash, and SHELL names zsh
// or fish (a stand-in that prints a prompt of its own and never the
// sidecar's), for which the sidecar runs /bin/sh.
//
// Every shell runs in the setup of a user who configured everything the
// sidecar must not take: a HOME whose ~/.inputrc asks for vi keys and a
// mode string in the prompt, whose rc files print banners and prompts of
// their own, an ENV file that sets a prompt and waits for an answer,
// EDITOR=vi (zsh then starts in vi keys), and pagers that wait for a key.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "bridge_fixture.h"
#include "terminal/shell.h"
#include "textproc/filters.h"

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
    case shellKind::bash:
      return "bash";
    case shellKind::zsh:
      return "zsh";
    case shellKind::sh:
      return "sh";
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
    std::vector<std::pair<std::string, std::string>> env = userSetup();
    if (GetParam() != shellKind::bash) {
      std::string shell = home.file("fish");
      if (GetParam() == shellKind::zsh) {
        const auto zsh = terminal::lookPath("zsh", pathVar());
        if (zsh.err) GTEST_SKIP() << "no zsh on PATH";
        shell = zsh.path;
      }
      env.insert(env.end(), {{"PATH", withoutBash->path()}, {"SHELL", shell}});
    }
    start(env);
    prompt = "\x1b[32m" + folder.path() + "$ \x1b[0m";
  }

  // The user's files in home, and the environment that points at them.
  std::vector<std::pair<std::string, std::string>> userSetup() {
    const auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(home.file(name)) << text;
      fs::permissions(home.file(name), fs::perms::owner_all);
    };
    write(".inputrc", "set editing-mode vi\nset show-mode-in-prompt on\n");
    write(".bashrc", "echo user bashrc; PS1='user$ '\n");
    write(".zshenv", "echo user zshenv\n");
    write(".zshrc", "echo user zshrc; bindkey -v; PS1='user%% '\n");
    write(".shrc", "PS1='user$ '; printf 'Continue? '; read answer; sleep 2\n");
    write("fish", "#!/bin/sh\nwhile printf 'fish> '; read line; do :; done\n");
    return {{"HOME", home.path()}, {"ENV", home.file(".shrc")}, {"EDITOR", "vi"},
            {"PAGER", "less"},     {"MANPAGER", "less"},        {"GIT_PAGER", "less"}};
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
  bridgekit::tempDir home;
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
  for (const auto& [command, result] :
       std::map<std::string, std::string>{{"false", "exit code 1"}, {"sh -c 'exit 3'", "exit code 3"}}) {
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
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "true", "sleep 1; false", prompt})) << describe(rs);

  // Quotes, "!", "%", backslashes and a change of directory survive.
  fs::create_directory(folder.path() + "/sub");
  rs = run("t", "printf '%s\\n' \"a!b\" 'c\\d'\r\necho \"50% done\" in \"$(basename \"$PWD\")\"",
           folder.path() + "/sub");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "") << describe(rs);
  EXPECT_TRUE(hasLine(rs.back(), "a!b") && hasLine(rs.back(), "c\\d") && hasLine(rs.back(), "50% done in sub"))
      << describe(rs);
}

// The commands an agent writes show what a terminal shows: each row was
// checked once in tmux at 500 columns in these shells, but for two
// deliberate differences. Output without a final line feed is a line of its
// own (in the terminal the prompt follows it on its line), and a command
// longer than a row is one line, as written, where the terminal wraps it.
TEST_P(Shells, CommandsShowWhatATerminalShows) {
  struct row {
    const char* name;
    std::string command;
    std::vector<std::string> lines;  // between the command's first line and the final prompt
    std::string result;
  } const rows[] = {
      // Came as "b/share$ printf 'a\nb'", "a", "b/share$": b twice, and no
      // line marked as a prompt.
      {"output without a final line feed", "printf 'a\\nb'", {"a", "b"}, ""},
      {"JSON without a final line feed", "printf '{\"k\": [1, 2]}'", {"{\"k\": [1, 2]}"}, ""},
      // The output began with the typed eval "$(printf ...)" in rows of 500.
      {"a command longer than a row", "echo done # " + std::string(600, 'x'), {"done"}, ""},
      {"a here-document that writes a file",
       "cat > notes.txt <<'EOF'\nfirst line\nsecond: it's here!\nEOF\ncat notes.txt",
       {"first line", "second: it's here!", "EOF", "cat notes.txt", "first line", "second: it's here!"},
       ""},
      {"the status of several lines is the last one's", "true\nsh -c 'exit 3'", {"sh -c 'exit 3'"}, "exit code 3"},
      // "!" expanded history: "event not found" with the previous command's
      // status, or the previous command spliced in.
      {"a failing command", "false", {}, "exit code 1"},
      {"one bang", "echo \"Done!\"", {"Done!"}, ""},
      {"two bangs", "echo \"passed!!\" !$", {"passed!! !$"}, ""},
      // The key was exported with PS1: a child could forge a prompt.
      {"the prompt's key stays in the shell",
       "env | grep -c __VOREL_PROMPT__; (tr '\\0' '\\n' </proc/$$/environ) 2>/dev/null | grep -c __VOREL_PROMPT__; "
       "[ -e /dev/fd/9 ] && echo open || echo closed",
       {"0", "0", "closed"},
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto rs = run("t", r.command);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
    EXPECT_EQ(rs.back().result(), r.result) << describe(rs);
    std::vector<std::string> want = {prompt + r.command.substr(0, r.command.find('\n'))};
    want.insert(want.end(), r.lines.begin(), r.lines.end());
    want.push_back(prompt);
    EXPECT_EQ(outputOf(rs.back()), want) << describe(rs);
  }
}

// A command of a megabyte reaches the shell whole and at once; typed, it
// took the shell seconds a megabyte to read, and a terminal's own line
// editing (dash) cut it at 4 KiB.
TEST_P(Shells, AVeryLongCommandRunsWhole) {
  const std::string command =
      "printf '%s\\n' \"${#x}\"; x='" + std::string(1 << 20, 'y') + "'; printf '%s\\n' \"${#x}\"";
  const auto rs = run("t", command, "", 50);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs).substr(0, 2000);
  EXPECT_EQ(rs.back().result(), "");
  EXPECT_TRUE(hasLine(rs.back(), "1048576")) << describe(rs).substr(0, 2000);
}

// Output that left an escape sequence open took the prompt into it, so the
// run never ended (dash prints its prompt right after the output).
TEST_P(Shells, ARunEndsWhateverSequenceItsOutputLeftOpen) {
  const char* const endings[] = {
      "\\033", "\\033[", "\\033[1;", "\\033(", "\\033]0;title", "\\033]8;;https://example.org/", "\\033P", "\\033_"};
  for (const std::string ending : endings) {
    SCOPED_TRACE(ending);
    const auto rs = run("t", "printf 'out" + ending + "'");
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
    EXPECT_EQ(rs.back().result(), "") << describe(rs);
    ASSERT_GT(rs.back().output_size(), 0) << describe(rs);
    EXPECT_EQ(rs.back().output(rs.back().output_size() - 1), prompt) << describe(rs);
  }
  // Random bytes leave any of them open, now and then (1 dump in 60 hung).
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string bytes(100'000, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(folder.file("random"), std::ios::binary | std::ios::trunc) << bytes;
    const auto rs = run("t", "cat random");
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().type(), "finish");
    EXPECT_EQ(rs.back().result(), "");
  }
  const auto rs = run("t", "echo next");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "echo next", "next", prompt})) << describe(rs);
}

// With vi keys (~/.inputrc; zsh takes them from EDITOR=vi), an ESC sent by
// the bridge left the line editor in command mode: the keys that clear the
// line rang the bell, and the next run ran "o after-esc" (exit 127). In
// emacs keys an ESC left pending makes the next key a Meta key: Ctrl-E
// became bash's shell-expand-line, which ran what the line held.
TEST_P(Shells, AnEscapeSentBeforeARunLeavesTheCommandAsItIs) {
  ASSERT_EQ(run("t", "true").back().type(), "finish");
  EXPECT_EQ(ask("command", "t", "echo $(touch expanded) left", "send_key").type(), "action_finish");
  EXPECT_EQ(ask("command", "t", "\\x1b", "send_key").type(), "action_finish");
  const auto rs = run("t", "echo after-esc");
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "") << describe(rs);
  EXPECT_EQ(outputOf(rs.back()), (std::vector<std::string>{prompt + "echo after-esc", "after-esc", prompt}))
      << describe(rs);
  EXPECT_FALSE(fs::exists(folder.file("expanded"))) << "the text left on the line was run";
}

// An exported MANPAGER=less held man for a "q" that never came.
TEST_P(Shells, ManDoesNotWaitForAKey) {
  if (std::system("man -w ls >/dev/null 2>&1") != 0) GTEST_SKIP() << "no manual page of ls here";
  const auto rs = run("t", "man ls", "", 100);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << describe(rs);
  EXPECT_EQ(rs.back().result(), "") << describe(rs);
  const auto& out = rs.back().output();
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) {
    return textproc::stripANSI(l) == "NAME";
  })) << describe(rs);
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
    const auto rs = run(name,
                        "sleep 300 & echo plain:$!; "
                        "sh -c 'trap \"echo hup\" HUP; : > " +
                            name +
                            "-trapping; while :; do sleep 1; done' & "
                            "echo trapper:$!; "
                            "nohup sh -c ': > " +
                            name +
                            "-ignoring; exec sleep 300' >/dev/null 2>&1 & "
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
