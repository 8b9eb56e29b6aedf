// Command execution on a scripted pty: the rendering chain, the closing
// responses, the prompt count across runs, the idle limit, the raw buffer
// cut and the background log file.
#include "terminal/exec.h"
#include "terminal/background_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "helpers.h"
#include "textproc/filters.h"
#include "textproc/guard.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"
#include "unicode/unicode.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using bridgekit::tempDir;
using testing::fakeSession;
using testing::logCapture;
using Response = terminal::v1::Response;

constexpr std::string_view prompt = "__VOREL_PROMPT__0__~$ ";

// The responses a run sends, with a wait for the closing one.
class responses {
 public:
  sendFunc sender() {
    return [this](const Response& r) {
      std::lock_guard lock(mu_);
      all_.push_back(r);
      cv_.notify_all();
      return process::error();
    };
  }
  std::vector<Response> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Waits until count responses have come.
  bool waitCount(std::size_t count, std::chrono::nanoseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return all_.size() >= count; });
  }
  // Waits for a response that is not an "update"; returns it.
  std::optional<Response> closing(std::chrono::nanoseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    std::optional<Response> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : all_)
        if (r.type() != "update") found = r;
      return found.has_value();
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Response> all_;
};

terminal::v1::Request runRequest(std::string command, std::string execDir = "") {
  terminal::v1::Request req;
  req.set_type("command");
  req.set_terminal("f");
  req.set_action_id(" a1 ");
  req.set_command(std::move(command));
  req.set_exec_dir(std::move(execDir));
  return req;
}

// Waits until the fake shell has been sent text.
::testing::AssertionResult waitWritten(const testing::fakePty& pty, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pty.written().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "never written: " << text << "; written: " << pty.written();
    std::this_thread::sleep_for(2ms);
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> outputOf(const Response& r) { return {r.output().begin(), r.output().end()}; }

// The shell's first prompt, in the queue before a run starts: a run looks
// for it only briefly, and on a busy machine the pump may not have queued it
// by then.
void queueFirstPrompt(fakeSession& f) {
  f.pty->feed(std::string(prompt));
  while (f.session->outputChan().size() == 0) std::this_thread::sleep_for(1ms);
}

const execTimings quick{5ms, 20ms, 10s};

TEST(BuildResult, InfoTextOnceAndTheExitCodeOtherThanZero) {
  struct testCase {
    std::string info;
    bool sent;
    std::string exitCode;
    std::string expected;
  };
  const std::vector<testCase> cases = {
      {"", false, "0", ""},
      {"", false, "", ""},
      {"", false, "127", "exit code 127"},
      {"INFO", false, "0", "INFO"},
      {"INFO", false, "2", "INFO\nexit code 2"},
      {"INFO", true, "2", "exit code 2"},
      {"INFO", true, "0", ""},
      {"", false, "00", "exit code 00"},  // digits as the prompt printed them
  };
  for (const auto& c : cases) {
    execContext ctx;
    ctx.infoResult = c.info;
    ctx.resultSent = c.sent;
    ctx.exitCode = c.exitCode;
    EXPECT_EQ(ctx.buildResult(), c.expected) << c.info << "/" << c.sent << "/" << c.exitCode;
  }
}

TEST(ProcessRawOutput, RendersCountsPromptsAndShowsTheUsersCommand) {
  execContext ctx;
  ctx.command = "ls";
  ctx.actualCommand = "cd '/w d' && ls";
  ctx.cols = 500;
  const auto text = ctx.processRawOutput(
      "__VOREL_PROMPT__0__~$ cd '/w d' && ls\r\n\x1b]0;title\x07"
      "a.txt\r\nprogress 10%\rprogress 100%\r\n__VOREL_PROMPT__2__/w d$ ");
  EXPECT_EQ(text, "\x1b[32m~$ \x1b[0mls\na.txt\nprogress 100%\n\x1b[32m/w d$ \x1b[0m");
  EXPECT_EQ(ctx.exitCode, "2");
  EXPECT_EQ(ctx.promptCount, 2);
  // Every call counts over its own text alone.
  ctx.processRawOutput("x\r\n");
  EXPECT_EQ(ctx.promptCount, 0);
  EXPECT_EQ(ctx.exitCode, "");
}

// The lines leave as protobuf strings, which the sender no longer checks:
// whatever the text came from, the processed text is UTF-8.
TEST(ProcessRawOutput, IsValidUTF8WhateverItShows) {
  execContext ctx;
  ctx.command = "echo \xff";  // not what a bridge can send, but shown on the prompt line all the same
  ctx.actualCommand = "echo x";
  ctx.cols = 500;
  const auto& text = ctx.processRawOutput("__VOREL_PROMPT__0__~$ echo x\r\n\xfe\xc3\r\n__VOREL_PROMPT__0__~$ ");
  EXPECT_TRUE(unicode::isValidUTF8(text)) << text;
  EXPECT_NE(text.find("echo \xef\xbf\xbd"), std::string::npos) << text;
}

// One context renders chunk after chunk with the memory of the last; every
// rendering must be what the chain on a fresh text gives for the same text.
TEST(ProcessRawOutput, ReusedContextMatchesTheChainOfFreshCalls) {
  const std::vector<std::string> pieces = {"__VOREL_PROMPT__0__~$ cd '/w d' && ls\r\n",
                                           "__VOREL_PROMPT__2__/w d$ ",
                                           "ls\r\n",
                                           "a.txt  b.txt\r\n",
                                           "\x1b]0;title\x07",
                                           "\x1b[31mred\x1b[0m\r\n",
                                           "progress 10%\rprogress 100%\r\n",
                                           "\x1b[2J\x1b[H",
                                           "\x1b[K",
                                           "\r\n\r\n",
                                           "Write-Output (Get-Location)\r\n",
                                           "C:\\w$ dir\r\n",
                                           "\xe2\x82\xac\xff",
                                           "12\r\n"};
  execContext ctx;
  ctx.command = "ls";
  ctx.actualCommand = "cd '/w d' && ls";
  ctx.cols = 40;
  std::mt19937 rng(7);
  std::string raw;
  for (int i = 0; i < 400; ++i) {
    if (i % 100 == 0) raw.clear();  // a new run's buffer starts empty
    raw += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    auto expected = textproc::processTerminalOutput(textproc::filterTerminalOutput(raw), ctx.cols);
    std::string exitCode;
    int promptCount = 0;
    std::string scratch;
    textproc::stripShellPromptsInPlace(expected, textproc::promptMarker, exitCode, promptCount);
    textproc::stripInjectedEchoInPlace(expected, ctx.command, ctx.actualCommand);
    textproc::rewritePromptLineInPlace(expected, ctx.command, ctx.actualCommand);
    textproc::prependPromptToCommandInPlace(expected, ctx.command, ctx.actualCommand);
    textproc::colorizePromptsInPlace(expected, scratch);

    // Within a run the raw output only grows: it is rendered from where the last rendering stopped.
    ASSERT_EQ(ctx.processRawOutput(raw, i % 100 != 0), expected) << "chunk " << i << ": " << raw;
    EXPECT_EQ(ctx.exitCode, exitCode);
    EXPECT_EQ(ctx.promptCount, promptCount);
    EXPECT_EQ(*ctx.splitLines(expected), textproc::splitOutputLines(expected));
  }
}

// The history shares a rendering's list instead of copying it, so a list
// may be filled again only once nothing else holds it.
TEST(LinePool, HandsOutAListAgainOnlyOnceNobodyElseHoldsIt) {
  auto pool = std::make_unique<linePool>();
  auto first = pool->take();
  first->assign({"kept by the history"});
  const auto* firstList = first.get();
  sharedLines history = std::move(first);
  for (int i = 0; i < 5; ++i) {
    auto next = pool->take();
    ASSERT_NE(next.get(), firstList);
    next->assign({"chunk " + std::to_string(i)});
  }
  EXPECT_EQ(*history, std::vector<std::string>{"kept by the history"});

  // Let go of on another thread, as a reader of the history may.
  std::thread([h = std::move(history)]() mutable { h.reset(); }).join();
  std::set<const std::vector<std::string>*> given;
  std::vector<std::shared_ptr<std::vector<std::string>>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(pool->take());
    given.insert(held.back().get());
  }
  EXPECT_EQ(given.count(firstList), 1u) << "a list let go of is used again";

  // Lists that outlive the pool are simply freed.
  pool.reset();
  held.clear();
}

TEST(ExecuteCommand, StreamsUpdatesAndFinishesAtThePrompt) {
  logCapture log;
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  auto run =
      std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest(" ls "), "", got.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "ls\n"));
  EXPECT_TRUE(f.session->isRunning());
  f.pty->feed("ls\r\n");
  ASSERT_TRUE(got.waitCount(1));  // taken alone, not in a batch with what follows
  f.pty->feed("a.txt\r\n");
  f.pty->feed(std::string(prompt));
  run.get();

  const auto all = got.all();
  ASSERT_GE(all.size(), 2u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].type(), "update");
    EXPECT_EQ(all[i].terminal_status(), "running");
    EXPECT_EQ(all[i].action_id(), " a1 ");
    EXPECT_EQ(all[i].terminal(), "f");
  }
  const auto& fin = all.back();
  EXPECT_EQ(fin.type(), "finish");
  EXPECT_EQ(fin.result(), "");
  EXPECT_EQ(fin.terminal_status(), "idle");
  EXPECT_EQ(outputOf(fin), (std::vector<std::string>{"\x1b[32m~$ \x1b[0mls", "a.txt", "\x1b[32m~$ \x1b[0m"}));
  EXPECT_EQ(f.pty->written(), "ls\n");  // no keys typed since the last command: the line is clear
  EXPECT_FALSE(f.session->isRunning());
  EXPECT_TRUE(f.session->promptSynced());
  EXPECT_EQ(f.session->historyLines(false, 0, ""), outputOf(fin));
  EXPECT_TRUE(log.contains("terminal run action=\"a1\" terminal=\"f\" command_len=2 exec_dir=\"\" raw_command=\"ls\""));
  EXPECT_TRUE(log.contains("terminal \"f\" readOutputLoop: chunk=4 buf=4 processed_lines=1 promptCount=0/1"));
  EXPECT_TRUE(log.contains("terminal finish action=\"a1\" terminal=\"f\" exit_code=0 lines=3"));
  EXPECT_EQ(f.session->lastOutcome(), "exit code 0");
}

// Regression: every command was logged whole, so a few hundred here-documents
// of 100 KB filled the day's log to its cap and it fell silent.
TEST(ExecuteCommand, ALongCommandIsLoggedCutWithItsLength) {
  logCapture log;
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  const std::string command = "echo " + std::string(100000, 'x');
  auto run =
      std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest(command), "", got.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "\n"));  // typed through a file: only the line that reads it
  f.pty->feed(std::string(prompt));
  run.get();
  EXPECT_TRUE(
      log.contains("command_len=100005 exec_dir=\"\" raw_command=\"echo " + std::string(195, 'x') + "\"+99805 bytes"));
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
}

// A run finished once the status of its final prompt had come, showing
// the prompt cut off.
TEST(ExecuteCommand, FinishesOnlyOnceTheFinalPromptHasFullyArrived) {
  fakeSession f;
  f.pty->feed(std::string(prompt));
  responses got;
  auto run =
      std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest("ls"), "", got.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "ls\n"));
  f.pty->feed("ls\r\na.txt\r\n__VOREL_PROMPT__0__");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.all().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no update";
    std::this_thread::sleep_for(2ms);
  }
  f.pty->feed("~/proj");
  EXPECT_FALSE(got.closing(100ms)) << "finished on a cut prompt";
  f.pty->feed("$ ");
  run.get();
  const auto fin = got.closing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->type(), "finish");
  EXPECT_EQ(outputOf(*fin),
            (std::vector<std::string>{"\x1b[32m~/proj$ \x1b[0mls", "a.txt", "\x1b[32m~/proj$ \x1b[0m"}));
}

// A shell that has shown its prompt before (an earlier run was abandoned,
// say), but shows none now.
void promptShownBefore(fakeSession& f) {
  f.session->setPromptSynced(true);
  f.session->setPromptSynced(false);
}

TEST(ExecuteCommand, PromptCountCarriesOverToTheNextRun) {
  fakeSession f;
  promptShownBefore(f);
  responses first, second;
  // No prompt is pending: the run waits for the one before the command and
  // its own.
  auto run = std::async(std::launch::async,
                        [&] { executeCommand(*f.session, runRequest("false"), "", first.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "false\n"));
  f.pty->feed("__VOREL_PROMPT__0__~$ false\r\n");
  ASSERT_EQ(run.wait_for(300ms), std::future_status::timeout) << "finished after one prompt of two";
  f.pty->feed("__VOREL_PROMPT__1__~$ ");
  run.get();
  EXPECT_EQ(first.closing()->result(), "exit code 1");
  EXPECT_TRUE(f.session->promptSynced());

  // The next run takes the flag, so one prompt ends it.
  run = std::async(std::launch::async,
                   [&] { executeCommand(*f.session, runRequest("true"), "", second.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "true\n"));
  f.pty->feed("true\r\n__VOREL_PROMPT__0__~$ ");
  run.get();
  EXPECT_EQ(second.closing()->type(), "finish");
}

// A prompt that arrives after the pending-prompt wait but inside the
// discard must still count, or the run waits for a second one for ever.
TEST(ExecuteCommand, LatePromptSwallowedByTheDiscardCountsAsConsumed) {
  logCapture log;
  fakeSession f;
  promptShownBefore(f);
  responses got;
  const execTimings timings{20ms, 1s, 5s};
  auto run =
      std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest("ls"), "", got.sender(), timings); });
  ASSERT_TRUE(log.waitFor("terminal \"f\" drainUntilPrompt: timeout after 0 bytes"));
  f.pty->feed(std::string(prompt));  // the slow shell's first prompt, during the discard
  ASSERT_TRUE(waitWritten(*f.pty, "ls\n"));
  f.pty->feed("ls\r\na.txt\r\n" + std::string(prompt));
  run.get();
  const auto fin = got.closing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->type(), "finish");
  EXPECT_FALSE(log.contains("idle timeout"));
}

TEST(ExecuteCommand, InfoTextGoesInTheFirstUpdate) {
  for (bool withOutput : {true, false}) {
    fakeSession f;
    queueFirstPrompt(f);
    responses got;
    auto run = std::async(std::launch::async,
                          [&] { executeCommand(*f.session, runRequest("x"), "INFO", got.sender(), quick); });
    ASSERT_TRUE(waitWritten(*f.pty, "x\n"));
    // Without output the only chunk is the final prompt, which counts only
    // once it is whole, and so always shows: the text goes in its update.
    f.pty->feed(withOutput ? "x\r\nline\r\n__VOREL_PROMPT__2__~$ " : "__VOREL_PROMPT__2__~$ ");
    run.get();
    const auto all = got.all();
    const auto& fin = all.back();
    ASSERT_EQ(fin.type(), "finish");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].result(), "INFO");
    EXPECT_EQ(fin.result(), "exit code 2");
    EXPECT_EQ(fin.output_size(), withOutput ? 3 : 1);
  }
}

TEST(ExecuteCommand, RefusalsWriteNothingAndLeaveTheSessionIdle) {
  logCapture log;
  fakeSession f;
  f.session->setPromptSynced(true);
  struct testCase {
    std::string command;
    std::string result;
  };
  const std::vector<testCase> cases = {
      {" \t ", "must provide command"},
      {"rm -rf /tmp/x", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {":(){ :|:& };:", "blocked: fork bomb detected"},
  };
  for (const auto& c : cases) {
    responses got;
    auto req = runRequest(c.command);
    req.set_terminal(" named ");  // echoed as the request gives it
    executeCommand(*f.session, req, "INFO", got.sender(), quick);
    const auto all = got.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type(), "error");
    EXPECT_EQ(all[0].result(), c.result);
    EXPECT_EQ(all[0].terminal(), " named ");
    EXPECT_EQ(all[0].action_id(), " a1 ");
    EXPECT_EQ(all[0].terminal_status(), "idle");
    EXPECT_EQ(all[0].output_size(), 0);
    EXPECT_FALSE(f.session->isRunning());
  }
  EXPECT_EQ(f.pty->written(), "");
  EXPECT_TRUE(f.session->promptSynced());
  EXPECT_FALSE(log.contains("terminal run "));
  EXPECT_TRUE(log.contains("terminal \"f\" blocked dangerous command: blocked: fork bomb detected"));
}

TEST(ExecuteCommand, DirectoryPrefixIsQuotedAndShownAsTheUsersCommand) {
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  auto run = std::async(std::launch::async,
                        [&] { executeCommand(*f.session, runRequest("pwd", " /w d "), "", got.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "\n"));
  EXPECT_EQ(f.pty->written(), "cd '/w d' && pwd\n");
  f.pty->feed("cd '/w d' && pwd\r\n/w d\r\n__VOREL_PROMPT__0__/w d$ ");
  run.get();
  EXPECT_EQ(outputOf(*got.closing()),
            (std::vector<std::string>{"\x1b[32m/w d$ \x1b[0mpwd", "/w d", "\x1b[32m/w d$ \x1b[0m"}));
}

// Regression: every command waited for 200 ms of quiet before it was typed,
// counted from the previous run's own prompt, so commands sent back to back
// paid it each time. At a prompt with nothing after it the command goes at
// once; output that came after the prompt (a background job) is waited out
// as before, and kept in the idle screen, apart from the run's output.
TEST(ExecuteCommand, AtAQuietPromptTypesAtOnceElseWaitsAndKeepsWhatCameApart) {
  using steady = std::chrono::steady_clock;
  fakeSession f;
  queueFirstPrompt(f);
  const execTimings slowQuiet{5ms, 400ms, 10s};
  auto runEcho = [&](const std::string& word, responses& got) {
    const auto start = steady::now();
    auto run = std::async(std::launch::async,
                          [&] { executeCommand(*f.session, runRequest("echo " + word), "", got.sender(), slowQuiet); });
    EXPECT_TRUE(waitWritten(*f.pty, "echo " + word + "\n"));
    const auto typedAfter = steady::now() - start;
    f.pty->feed("echo " + word + "\r\n" + word + "\r\n" + std::string(prompt));
    run.get();
    return typedAfter;
  };
  responses first, second, third;
  EXPECT_LT(runEcho("a", first), 300ms) << "waited at the start-up prompt";
  EXPECT_LT(runEcho("b", second), 300ms) << "waited at the previous run's prompt";
  EXPECT_EQ(second.closing()->type(), "finish");

  f.pty->feed("stray\r\n");  // after the prompt, before the next run
  while (f.session->outputChan().size() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_GE(runEcho("c", third), 350ms) << "typed while the shell was printing";
  for (const auto& r : third.all())
    for (const auto& line : r.output()) EXPECT_EQ(line.find("stray"), std::string::npos) << line;
  EXPECT_EQ(outputOf(*third.closing()),
            (std::vector<std::string>{"\x1b[32m~$ \x1b[0mecho c", "c", "\x1b[32m~$ \x1b[0m"}));
  // Kept between the two runs, where the terminal showed it: after the prompt.
  EXPECT_EQ(
      f.session->historyLines(true, 0, ""),
      (std::vector<std::string>{"\x1b[32m~$ \x1b[0mecho a", "a", "\x1b[32m~$ \x1b[0mecho b", "b",
                                "\x1b[32m~$ \x1b[0mstray", "\x1b[32m~$ \x1b[0mecho c", "c", "\x1b[32m~$ \x1b[0m"}));
}

// Regression: the keys that clear the input line made readline ring its
// bell, and with no wait after them the bell opened the command's output.
// They go only after keys the bridge typed, and their answer is discarded.
TEST(ExecuteCommand, KeysTypedSinceTheLastCommandAreClearedAndTheirAnswerDiscarded) {
  fakeSession f;
  queueFirstPrompt(f);
  f.session->markKeysTyped();
  responses got;
  const execTimings patient{5ms, 1s, 10s};  // time enough for the answer to arrive inside the quiet
  auto run =
      std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest("pwd"), "", got.sender(), patient); });
  ASSERT_TRUE(waitWritten(*f.pty, "\x15"));
  f.pty->feed("\a");  // the shell's answer to the keys
  ASSERT_TRUE(waitWritten(*f.pty, "\n"));
  EXPECT_EQ(f.pty->written(), "\x07\x05\x15pwd\n");
  f.pty->feed("pwd\r\n/w\r\n__VOREL_PROMPT__0__/w$ ");
  run.get();
  EXPECT_EQ(outputOf(*got.closing()),
            (std::vector<std::string>{"\x1b[32m/w$ \x1b[0mpwd", "/w", "\x1b[32m/w$ \x1b[0m"}));
  EXPECT_FALSE(f.session->takeKeysTyped());
}

// A shell that printed a prompt of its own (an ENV file, a foreign shell)
// held every run until the idle limit; one whose start-up was slow had the
// command typed into it. A fresh shell is waited for until its start limit,
// and then the run is refused with the reason, nothing typed.
TEST(ExecuteCommand, AShellWithoutItsPromptAfterItsStartLimitIsNotGivenTheCommand) {
  execTimings limited = quick;
  limited.shellStartLimit = 300ms;
  {
    logCapture log;
    fakeSession f;
    f.pty->feed("my own prompt> ");
    responses got;
    executeCommand(*f.session, runRequest("ls"), "", got.sender(), limited);
    const auto all = got.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type(), "error");
    EXPECT_EQ(all[0].result(),
              "the shell showed no prompt within 300ms of its start (its start-up may print a prompt of its own or "
              "wait for input); reset the terminal to start a fresh shell");
    EXPECT_EQ(all[0].terminal_status(), "idle");
    EXPECT_EQ(f.pty->written(), "");
    EXPECT_FALSE(f.session->isRunning());
    EXPECT_TRUE(log.contains("terminal \"f\" showed no prompt within 300ms of its start"));
  }
  {
    // A prompt that comes late, but within the limit: the command follows it.
    fakeSession f;
    responses got;
    limited.shellStartLimit = 10s;
    auto run = std::async(std::launch::async,
                          [&] { executeCommand(*f.session, runRequest("ls"), "", got.sender(), limited); });
    std::this_thread::sleep_for(600ms);  // past the usual wait for a pending prompt
    EXPECT_EQ(f.pty->written(), "");
    f.pty->feed(std::string(prompt));
    ASSERT_TRUE(waitWritten(*f.pty, "ls\n"));
    f.pty->feed("ls\r\n" + std::string(prompt));
    run.get();
    EXPECT_EQ(got.closing()->type(), "finish");
  }
}

// A command of several lines or a long one reaches the shell through a
// file: the shell echoes one short line, and the output shows the command
// as written. Typed as it was, its echo filled the output cut into rows.
TEST(ExecuteCommand, ACommandThatCannotBeTypedGoesThroughAFileAndIsShownAsWritten) {
  const std::string longLine = "echo " + std::string(600, 'x');
  for (const std::string& command : {std::string("cat <<'EOF'\nhere\nEOF"), longLine}) {
    SCOPED_TRACE(command.substr(0, 20));
    fakeSession f;
    queueFirstPrompt(f);
    responses got;
    auto run = std::async(std::launch::async,
                          [&] { executeCommand(*f.session, runRequest(command), "", got.sender(), quick); });
    const auto file = f.session->files()->file("command-1");
    const auto typed = "eval \"$(<" + file + ")\"";
    ASSERT_TRUE(waitWritten(*f.pty, typed + "\n"));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, textproc::commandUnit(command));
    f.pty->feed(typed + "\r\nout\r\n" + std::string(prompt));
    run.get();
    std::vector<std::string> lines = {"\x1b[32m~$ \x1b[0m" + command.substr(0, command.find('\n'))};
    if (command != longLine) lines.insert(lines.end(), {"here", "EOF"});
    lines.insert(lines.end(), {"out", "\x1b[32m~$ \x1b[0m"});
    EXPECT_EQ(outputOf(*got.closing()), lines);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the file outlived its run";
  }
}

// A bridge sends the next command as soon as it has the closing response:
// the session must be free by then, or that command goes to another shell.
TEST(ExecuteCommand, TheSessionIsFreeWhenTheClosingResponseLeaves) {
  for (const std::string command : {"ls", "", "rm -rf /x"}) {
    fakeSession f;
    queueFirstPrompt(f);
    std::vector<std::pair<std::string, bool>> seen;  // type, running when sent
    const sendFunc send = [&](const Response& r) {
      seen.emplace_back(r.type(), f.session->isRunning());
      return process::error();
    };
    auto run =
        std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest(command), "", send, quick); });
    if (command == "ls") {
      ASSERT_TRUE(waitWritten(*f.pty, "ls\n"));
      f.pty->feed("ls\r\n" + std::string(prompt));
    }
    run.get();
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].second) << "update " << i;
    EXPECT_NE(seen.back().first, "update");
    EXPECT_FALSE(seen.back().second) << command;
  }
}

TEST(ExecuteCommand, IdleLimitAbandonsTheRunWithItsLastSnapshot) {
  logCapture log;
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  auto run = std::async(std::launch::async, [&] {
    executeCommand(*f.session, runRequest("sleep 9"), "", got.sender(), {5ms, 20ms, 300ms});
  });
  ASSERT_TRUE(waitWritten(*f.pty, "sleep 9\n"));
  f.pty->feed("sleep 9\r\nstarted\r\n");
  run.get();
  EXPECT_TRUE(log.contains("terminal \"f\" command idle timeout after 300ms"));
  const auto fin = got.closing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->type(), "error");
  EXPECT_EQ(fin->result(), "terminal closed before command finished");
  EXPECT_EQ(fin->terminal(), "f");
  EXPECT_EQ(fin->terminal_status(), "idle");
  EXPECT_EQ(outputOf(*fin), (std::vector<std::string>{"sleep 9", "started"}));
  EXPECT_FALSE(f.session->isRunning());
  EXPECT_FALSE(f.session->promptSynced());
}

TEST(ExecuteCommand, RendersOnlyTheLast262144BytesOfRawOutput) {
  logCapture log;
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  auto req = runRequest("big");
  req.set_max_token(4);
  req.set_truncate_from("front");
  auto run = std::async(std::launch::async, [&] { executeCommand(*f.session, req, "", got.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "big\n"));
  f.pty->feed("big\r\nFIRST\r\n");
  std::string body;
  const std::string filler(90, '.');  // long lines keep the many renderings quick
  for (int i = 0; body.size() < maxRawOutputBuffer + 10000; ++i) body += filler + " " + std::to_string(i) + "\r\n";
  f.pty->feed(body);
  f.pty->feed(std::string(prompt));
  run.get();
  const auto fin = got.closing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->type(), "finish");
  const auto current = f.session->historyLines(false, 0, "");
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(std::count(current.begin(), current.end(), "FIRST"), 0);
  EXPECT_EQ(current.back(), "\x1b[32m~$ \x1b[0m");
  // Four tokens from the end: the last line of output and the prompt.
  EXPECT_EQ(outputOf(*fin).size(), 2u);
  EXPECT_TRUE(log.contains("buf=262144 "));
  EXPECT_FALSE(log.contains("buf=262145 "));
}

// A run that falls behind the shell renders what piled up in the queue
// once, up to 256 KiB at a time, and sends one update for it that still
// holds the whole output so far.
TEST(ExecuteCommand, OutputThatPiledUpIsOneBatchOfAtMost256KiB) {
  logCapture log;
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  const auto deliver = got.sender();
  const sendFunc held = [&](const Response& r) {
    auto err = deliver(r);
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    return err;
  };
  auto run = std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest("pile"), "", held, quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "pile\n"));
  f.pty->feed("pile\r\n");
  ASSERT_TRUE(got.waitCount(1));  // the run now waits in its first update

  // 300 reads of 10 lines of 100 bytes, and the prompt, all queued meanwhile.
  const auto lineOf = [](int chunk, int line) {
    auto text = "c" + std::to_string(chunk) + "l" + std::to_string(line);
    return text + std::string(98 - text.size(), '.');
  };
  for (int c = 0; c < 300; ++c) {
    std::string chunk;
    for (int l = 0; l < 10; ++l) chunk += lineOf(c, l) + "\r\n";
    f.pty->feed(chunk);
  }
  f.pty->feed(std::string(prompt));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (f.session->outputChan().size() < 301 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.session->outputChan().size(), 301u);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  run.get();

  // The first read, then what fills 256 KiB (the last read may pass it), then the rest.
  EXPECT_TRUE(log.contains("readOutputLoop: chunk=6 buf=6 "));
  EXPECT_TRUE(log.contains("readOutputLoop: chunk=263000 buf=262144 "));
  EXPECT_TRUE(log.contains("readOutputLoop: chunk=37022 buf=262144 "));
  const auto all = got.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].type(), "update");
  EXPECT_EQ(all[1].output(all[1].output_size() - 1), lineOf(262, 9));
  EXPECT_EQ(all[2].type(), "update");
  EXPECT_EQ(all[3].type(), "finish");
  EXPECT_EQ(outputOf(all[3]), outputOf(all[2]));
  EXPECT_EQ(all[3].output(all[3].output_size() - 2), lineOf(299, 9));
  EXPECT_EQ(f.session->historyLines(false, 0, ""), outputOf(all[3]));
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Every update carries the whole output, so an update of a large output
// costs much: the next one waits as long as it took, and what comes
// meanwhile goes out in one update, not one behind the other per chunk.
TEST(ExecuteCommand, OutputThatComesWhileAnUpdatesPaceRunsGoesOutTogether) {
  logCapture log;
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  const auto deliver = got.sender();
  std::atomic<bool> paced = false;
  const sendFunc costly = [&](const Response& r) {
    auto err = deliver(r);
    if (!paced) {  // the first update costs 300 ms of CPU, as a large one does on a slow machine
      for (const auto start = threadCPU(); threadCPU() - start < 300ms;) {
      }
      paced = true;
    }
    return err;
  };
  auto run = std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest("pace"), "", costly, quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "pace\n"));
  f.pty->feed("pace\r\n");
  while (!paced) std::this_thread::sleep_for(1ms);
  for (const auto* line : {"one\r\n", "two\r\n", "three\r\n"}) {
    f.pty->feed(line);
    std::this_thread::sleep_for(20ms);
  }
  f.pty->feed(std::string(prompt));
  run.get();

  const auto all = got.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].type(), "update");
  EXPECT_EQ(outputOf(all[1]),
            (std::vector<std::string>{"\x1b[32m~$ \x1b[0mpace", "one", "two", "three", "\x1b[32m~$ \x1b[0m"}));
  EXPECT_EQ(all[2].type(), "finish");
}

// A bridge that falls behind: while the run's last update is unwritten, no
// other is rendered and sent behind it; the output that comes meanwhile
// goes out in the update rendered once it is written, and the closing
// response carries the newest output.
TEST(ExecuteCommand, NoUpdateQueuesBehindOneThatIsNotWrittenYet) {
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  const auto deliver = got.sender();
  std::atomic<std::size_t> unwritten = 0;
  const sendFunc handOver = [&](const Response& r) {
    if (r.type() == "update") unwritten += static_cast<std::size_t>(r.ByteSizeLong());
    return deliver(r);
  };
  const unwrittenFunc pending = [&] { return unwritten.load(); };
  auto run = std::async(std::launch::async,
                        [&] { executeCommand(*f.session, runRequest("slow"), "", handOver, quick, pending); });
  ASSERT_TRUE(waitWritten(*f.pty, "slow\n"));
  f.pty->feed("slow\r\n");
  ASSERT_TRUE(got.waitCount(1));
  for (const auto* line : {"one\r\n", "two\r\n", "three\r\n"}) {
    f.pty->feed(line);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(got.all().size(), 1u);  // held while the first is unwritten
  unwritten = 0;
  ASSERT_TRUE(got.waitCount(2));
  EXPECT_EQ(outputOf(got.all()[1]), (std::vector<std::string>{"slow", "one", "two", "three"}));
  f.pty->feed("four\r\n");
  f.pty->feed(std::string(prompt));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.all().size(), 2u);
  unwritten = 0;
  run.get();

  const auto all = got.all();
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::string> newest{"\x1b[32m~$ \x1b[0mslow", "one", "two", "three", "four", "\x1b[32m~$ \x1b[0m"};
  EXPECT_EQ(outputOf(all[2]), newest);
  EXPECT_EQ(all[3].type(), "finish");
  EXPECT_EQ(outputOf(all[3]), newest);
}

TEST(ExecuteCommand, EndOfStreamClosesTheRunWithAnError) {
  fakeSession f;
  queueFirstPrompt(f);
  responses got;
  auto run =
      std::async(std::launch::async, [&] { executeCommand(*f.session, runRequest("exit"), "", got.sender(), quick); });
  ASSERT_TRUE(waitWritten(*f.pty, "exit\n"));
  f.pty->feed("exit\r\n");
  f.pty->finish();
  run.get();
  const auto fin = got.closing();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->result(), "terminal closed before command finished");
  EXPECT_EQ(outputOf(*fin), std::vector<std::string>{"exit"});
  EXPECT_FALSE(f.session->promptSynced());
  EXPECT_EQ(f.session->lastOutcome(), "terminal closed before command finished");
}

TEST(CreateBackgroundLog, MakesANewPrivateFileAndRefusesWhatAlreadyStandsThere) {
  const tempDir dir;
  const auto path = dir.file("log");
  const auto err = createBackgroundLog(path);
  ASSERT_FALSE(err) << err.message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(createBackgroundLog(path).message(), "open " + path + ": file exists");

  // A planted link is neither followed nor replaced, dangling or not.
  const auto target = dir.file("target");
  const auto link = dir.file("link");
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(createBackgroundLog(link));
  EXPECT_FALSE(std::filesystem::exists(target));
  std::ofstream(target) << "secret";
  EXPECT_TRUE(createBackgroundLog(link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace terminal
