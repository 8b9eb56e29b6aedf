// devbridge's terminal commands against the real sidecar and real shells:
// what each prints and the exit status, for a success and a failure of each
// kind; the replies as JSON; and at the console, a run redrawn in place,
// keys and Ctrl-C typed into the shell's command, and a run left going.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "devbridge_harness.h"

namespace {

using namespace devbridgetest;
using bridgekit::tempDir;

struct terminalCase {
  const char* name;
  std::vector<std::string> commands;
  int status;
  std::string outEnd;  // how standard output ends; "{}" stands for the shared folder's path
  std::string err;     // a piece of standard error
};

std::string expand(std::string text, const std::string& folder) {
  for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + folder.size()))
    text.replace(at, 2, folder);
  return text;
}

TEST(DevbridgeTerminal, EachCommandSucceedsAndFails) {
  // A shell's prompt line shows the folder it is in, and the command typed after it.
  const std::vector<terminalCase> cases = {
      {"run", {"run echo hi"}, 0, "{}$ echo hi\nhi\n{}$ \nexit code 0\n", ""},
      {"run of a failing command", {"run sh -c 'exit 3'"}, 1, "{}$ sh -c 'exit 3'\n{}$ \nexit code 3\n", ""},
      {"run of nothing", {"run --"}, 1, "", "error: must provide command\n"},
      {"run in a folder", {"run -d sub pwd"}, 0, "{}/sub\n{}/sub$ \nexit code 0\n", ""},
      {"run in a folder that is not there", {"run -d none pwd"}, 1, "exit code 1\n", ""},
      // Three words in the first line are over a budget of one: no lines at all.
      {"run with a budget", {"run --max-token 1 echo hi"}, 0, "exit code 0\n", ""},
      {"run with an unknown option", {"run -x ls"}, 1, "", "unknown option -x\nusage: run [-t NAME]"},

      {"send-line", {"send-line echo hi"}, 0, "string 'echo hi\\n' sent to the terminal\n", ""},
      {"send-line with an unknown option", {"send-line -d x ls"}, 1, "", "unknown option -d\nusage: send-line"},

      {"send-key", {"send-key -t keys \\x1b[A"}, 0, "key '\\x1b[A' sent to the terminal\n", ""},
      {"send-key of nothing", {"send-key"}, 1, "", "error: command must be defined\n"},

      {"ctrl", {"ctrl c"}, 0, "control 'c' sent to the terminal\n", ""},
      {"ctrl of two letters", {"ctrl ab"}, 1, "", "error: Control command must be a single character\n"},

      {"view after runs",
       {"run echo one", "run -t other echo other", "run echo two", "view"},
       0,
       "exit code 0\n{}$ echo one\none\n{}$ echo two\ntwo\n{}$ \n",
       ""},
      {"view with text", {"view all"}, 1, "", "usage: view [-t NAME]"},

      // The last line is how that run closed, as the sidecar keeps it.
      {"view-last after runs",
       {"run echo one", "run echo two", "view-last"},
       0,
       "exit code 0\n{}$ echo two\ntwo\n{}$ \nexit code 0\n",
       ""},
      {"view-last with a bad budget",
       {"view-last --max-token many"},
       1,
       "",
       "--max-token takes a whole number, not many\n"},

      // The sidecar replies before it replaces the killed shell: what a view
      // sees right after the reply is not certain, so none follows here.
      {"kill", {"run echo one", "kill"}, 0, "exit code 0\nprocess killed\n", ""},
      {"kill with text", {"kill now"}, 1, "", "usage: kill [-t NAME]\n"},
      // The console refuses a shell it has not used: the sidecar would start it only to end it.
      {"kill of a shell never used",
       {"run -t t1 true", "kill -t nobody"},
       1,
       "exit code 0\n",
       "no shell \"nobody\"; the shells are: t1\n"},

      {"reset",
       {"run -t t1 true", "reset -t t1", "reset-all"},
       0,
       "terminal reset success\nall terminals reset success\n",
       ""},
      {"reset with text", {"reset t1"}, 1, "", "usage: reset [-t NAME]\n"},
      {"reset before any shell",
       {"reset", "reset-all"},
       1,
       "nothing to reset\n",
       "no shell \"shell\" yet: a shell starts with the first command that names it"},
      {"reset-all takes no name", {"reset-all -t foo"}, 1, "", "unknown option -t\nusage: reset-all\n"},

      // The way back from a shell that has exited.
      {"run after the shell exited",
       {"run exit 3", "run true", "reset", "run true"},
       1,
       "terminal reset success\n{}$ true\n{}$ \nexit code 0\n",
       "error: terminal closed before command finished\nhint: the shell \"shell\" ended before the command did"},
      {"run on a named shell that exited",
       {"run -t b exit", "run -t b true"},
       1,
       "",
       "error: failed to run command: the shell has exited\nhint: the shell \"b\" has exited; \"reset -t b\" "
       "starts a fresh one\n"},

      // The sidecar cuts without a marker; the console adds one.
      {"run with a budget that cuts",
       {"run --max-token 4 printf 'a\\nb\\nc\\nd\\n'"},
       0,
       "exit code 0\n",
       "\u2026 4 lines cut by --max-token 4 (the start is kept; --front keeps the end)\n"},
      {"view with a budget that cuts",
       {"run echo one", "view --front --max-token 2"},
       0,
       "{}$ \n",
       "\u2026 2 lines cut by --max-token 2 (the end is kept)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir folder;
    std::filesystem::create_directory(folder.file("sub"));
    const auto r = devbridge(withCommands(folder.path(), c.commands));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.ends_with(expand(c.outEnd, folder.path()))) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no colours when the output is not a terminal: " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(DevbridgeTerminal, JsonPrintsEveryReply) {
  tempDir folder;
  const auto r = devbridge(withCommands(folder.path(), {"run printf 'a\\nb\\n'", "ctrl ab"}, {"--json"}));
  EXPECT_EQ(r.status, 1);
  std::vector<terminal::v1::Response> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    terminal::v1::Response reply;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(line, &reply).ok()) << line;
    replies.push_back(reply);
  }
  ASSERT_GE(replies.size(), 3u) << r.out;
  for (std::size_t i = 0; i + 2 < replies.size(); ++i) {
    EXPECT_EQ(replies[i].type(), "update") << r.out;
    EXPECT_EQ(replies[i].action_id(), "1");
  }
  const auto& finish = replies[replies.size() - 2];
  EXPECT_EQ(finish.type(), "finish") << r.out;
  EXPECT_EQ(finish.action_id(), "1");
  EXPECT_EQ(finish.terminal_status(), "idle");
  EXPECT_EQ(finish.output(1), "a");
  EXPECT_EQ(finish.output(2), "b");
  EXPECT_EQ(replies.back().type(), "error");
  EXPECT_EQ(replies.back().action_id(), "2") << "each request has an action id of its own";
  EXPECT_EQ(replies.back().result(), "Control command must be a single character");
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << "an error reply prints once, as JSON: " << r.err;
}

// A run waits for its command however long it takes, yet a signal still
// stops devbridge, and the sidecar, in order.
TEST(DevbridgeTerminal, SignalsStopARunInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    tempDir folder;
    devbridgeChild child(withCommands(folder.path(), {"run touch started; sleep 30"}));
    // The file is the shell's: look for it every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(folder.file("started")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(folder.file("started"))) << child.sofar().err;
    ::kill(child.pid(), sig);
    const auto r = child.finish();
    EXPECT_EQ(r.status, 1) << "stopped, not finished: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(processGone(r.sidecar));
    EXPECT_EQ(r.err.find("killed"), std::string::npos) << "SIGTERM was enough: " << r.err;
    EXPECT_NE(r.err.find("devbridge: stopped by a signal; stopping the sidecar"), std::string::npos) << r.err;
  }
}

// At the console on a terminal that moves its cursor: the run's block of
// lines is redrawn in place; Ctrl-C interrupts the shell's command and the
// console goes on, however often it is typed; Ctrl-] leaves a command that
// ignores it going, and devbridge says that it ends.
TEST(DevbridgeTerminal, RunAtTheConsole) {
  tempDir folder;
  consoleOnTerminal console(folder.path(), "xterm");
  ASSERT_TRUE(console.waitFor("devbridge> "));
  const pid_t sidecar = sidecarPidIn(console.screen());
  ASSERT_GT(sidecar, 0) << console.screen();

  // A first run, so that the shell has settled after its start before the
  // run that is interrupted.
  auto mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("run true\r");
  ASSERT_TRUE(console.waitFor("exit code 0 after ", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  // One process from the start, so that the interrupt finds it whenever it comes.
  console.type("run sh -c 'echo started; exec sleep 30'\r");
  ASSERT_TRUE(console.waitFor("\nstarted\r\n", mark));
  // Under the output, how long it has run.
  ASSERT_TRUE(console.waitFor("running 1s, ", mark));
  console.type("\x03");
  ASSERT_TRUE(console.waitFor("exit code 130 after ", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));
  // Back up over the block drawn last and erase it, before the final lines.
  EXPECT_TRUE(std::regex_search(console.screen().substr(mark), std::regex("\r\x1b\\[[0-9]+A\x1b\\[J")))
      << console.screen().substr(mark);
  EXPECT_FALSE(processGone(sidecar));

  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("run trap '' INT; echo ignoring; sleep 30\r");
  ASSERT_TRUE(console.waitFor("\nignoring\r\n", mark));
  for (int i = 0; i < 2; ++i) {
    const auto before = console.screen().size();
    console.type("\x03");
    ASSERT_TRUE(console.waitFor("control 'c' sent to the terminal", before)) << "the reply shows below the output";
  }
  EXPECT_FALSE(processGone(sidecar)) << "Ctrl-C during a run never ends devbridge";
  console.type("\x1d");
  ASSERT_TRUE(console.waitFor("the run goes on in shell \"shell\": \"attach\" follows it again", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));
  ASSERT_TRUE(console.waitRawMode());
  mark = console.screen().size();
  console.type("\x04");
  ASSERT_TRUE(console.waitFor("devbridge: leaving; stopping the sidecar (pid " + std::to_string(sidecar), mark));
  ASSERT_TRUE(console.waitFor("devbridge: the run left going in shell \"shell\" ends with it", mark));
  EXPECT_EQ(console.exitStatus(), 0) << console.screen();
  EXPECT_TRUE(processGone(sidecar));
}

// An interactive program at the console, as on a terminal: lines typed into
// it with their Enter, its echo and answers in the output, Ctrl-D ending its
// input; Ctrl-C reaches a REPL, which goes on.
TEST(DevbridgeTerminal, ConsoleTypesIntoAProgram) {
  tempDir folder;
  consoleOnTerminal console(folder.path(), "xterm");
  ASSERT_TRUE(console.waitFor("devbridge> "));
  const pid_t sidecar = sidecarPidIn(console.screen());

  auto mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  // cat says when it runs: a line typed while the shell still holds the
  // terminal in its line editor's modes would be read unechoed, and its
  // Enter left a carriage return that ends no line once cat reads it.
  console.type("run sh -c 'echo cat-ready; exec cat'\r");
  ASSERT_TRUE(console.waitFor("; typing goes to the command, Ctrl-] back to the prompt", mark));
  ASSERT_TRUE(console.waitFor("cat-ready\r\n", mark));
  // Blanks at the ends, a quote and a backslash reach it as typed.
  console.type(" say \"hi\" \\\r");
  ASSERT_TRUE(console.waitFor("key ' say \"hi\" \\\\x0d' sent to the terminal", mark));
  console.type("\x04");
  ASSERT_TRUE(console.waitFor("exit code 0 after ", mark));
  // The terminal's echo of the line, then cat's copy of it, as the run showed them.
  EXPECT_NE(console.screen().find(" say \"hi\" \\\r\n say \"hi\" \\\r\n", mark), std::string::npos)
      << console.screen().substr(mark);
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 for the REPL";
  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("run /usr/bin/python3 -q\r");
  ASSERT_TRUE(console.waitFor(">>> ", mark));
  console.type("print(6 * 7)\r");
  ASSERT_TRUE(console.waitFor("\n42\r\n", mark));
  // At its prompt, where it waits for a line (it reads none while it starts).
  console.type("\x03");
  ASSERT_TRUE(console.waitFor("KeyboardInterrupt", mark));
  console.type("exit()\r");
  ASSERT_TRUE(console.waitFor("exit code 0 after ", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));
  EXPECT_FALSE(processGone(sidecar));
  ASSERT_TRUE(console.waitRawMode());
  console.type("\x04");
  EXPECT_EQ(console.exitStatus(), 0) << console.screen();
}

// A run left going with Ctrl-]: the prompt's commands reach its command and
// their replies show its output; attach follows it again; the end of one
// that ends meanwhile shows before a prompt.
TEST(DevbridgeTerminal, ConsoleLeavesARunGoing) {
  tempDir folder;
  consoleOnTerminal console(folder.path(), "xterm");
  ASSERT_TRUE(console.waitFor("devbridge> "));

  auto mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("run sh -c 'echo cat-ready; exec cat'\r");
  // Typed into the shell: what the prompt sends reaches cat (once it runs,
  // as in ConsoleTypesIntoAProgram).
  ASSERT_TRUE(console.waitFor("; typing goes to the command", mark));
  ASSERT_TRUE(console.waitFor("cat-ready\r\n", mark));
  console.type("\x1d");
  ASSERT_TRUE(console.waitFor("the run goes on in shell \"shell\"", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("send-line from the prompt\r");
  ASSERT_TRUE(console.waitFor("string 'from the prompt\\n' sent to the terminal", mark));
  // The reply's lines: the run's, with at least the terminal's echo of the line.
  EXPECT_NE(console.screen().find("cat-ready\r\nfrom the prompt\r\n", mark), std::string::npos)
      << console.screen().substr(mark);
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("attach\r");
  ASSERT_TRUE(console.waitFor("typing goes to the command", mark));
  console.type("\x04");
  ASSERT_TRUE(console.waitFor("exit code 0 after ", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("attach\r");
  ASSERT_TRUE(console.waitFor("no run is going without the console", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  // Left, then ended from the prompt: its end shows before a later prompt.
  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("run -t other cat\r");
  ASSERT_TRUE(console.waitFor("running 0s, 1 line; typing goes to the command", mark));
  console.type("\x1d");
  // The prompt after the note, not one before: keys typed while the run
  // still reads them would go to it.
  ASSERT_TRUE(console.waitFor("the run goes on in shell \"other\"", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", console.screen().find("the run goes on in shell \"other\"", mark)));
  ASSERT_TRUE(console.waitRawMode());
  console.type("ctrl -t other d\r");
  ASSERT_TRUE(console.waitFor("control 'd' sent to the terminal", mark));
  for (int i = 0; i < 100 && console.screen().find("has ended", mark) == std::string::npos; ++i) {
    const auto before = console.screen().size();
    ASSERT_TRUE(console.waitRawMode());
    console.type("ping\r");
    ASSERT_TRUE(console.waitFor("pong", before));
    ASSERT_TRUE(console.waitFor("devbridge> ", before));
  }
  ASSERT_TRUE(console.waitFor("the run left going in shell \"other\" has ended:", mark));
  ASSERT_TRUE(console.waitFor("exit code 0 after ", mark));
  ASSERT_TRUE(console.waitRawMode());
  console.type("\x04");
  EXPECT_EQ(console.exitStatus(), 0) << console.screen();
}

}  // namespace
