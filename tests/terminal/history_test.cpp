// The history of a session: updates, the cap, the trailing prompts, the
// view, and the wait for output to settle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.h"
#include "terminal/idle_screen.h"
#include "terminal/requests.h"
#include "terminal/session.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::fakeSession;
using lines = std::vector<std::string>;

TEST(IsTrailingPrompt, IsAPromptWithNothingTypedAfterIt) {
  struct {
    const char* line;
    bool want;
  } const cases[] = {
      {"__VOREL_PROMPT__0__~$ ", true},
      {"~/src$    ", true},
      {"\x1b[32m~/src$\x1b[0m ", true},
      {"root# ", true},
      {"host% \t", true},
      {"~/src$ ls -l", false},
      {"no prompt here", false},
      {"", false},
      {"cost is 5$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTrailingPrompt(c.line), c.want) << c.line;
}

TEST(History, TheSameCommandAgainReplacesTheCurrentEntry) {
  fakeSession f;
  auto& s = *f.session;
  testing::updateCurrentHistory(s, "ls", {"a"});
  testing::updateCurrentHistory(s, "ls", {"b", "c"});
  EXPECT_EQ(s.historyLines(true, 0, ""), (lines{"b", "c"}));
  EXPECT_EQ(s.currentOutputLen(), 2u);
  testing::updateCurrentHistory(s, "pwd", {"p"});
  testing::updateCurrentHistory(s, "ls", {"d"});
  EXPECT_EQ(s.historyLines(true, 0, ""), (lines{"b", "c", "p", "d"}));
  EXPECT_EQ(s.historyLines(false, 0, ""), lines{"d"});
  EXPECT_EQ(s.currentOutputLen(), 4u);
}

TEST(History, KeepsTheLast2000Entries) {
  fakeSession f;
  auto& s = *f.session;
  for (int i = 0; i <= 2000; ++i)
    testing::updateCurrentHistory(s, "cmd " + std::to_string(i), {"out " + std::to_string(i)});
  EXPECT_EQ(s.currentOutputLen(), maxTerminalHistory);
  const auto all = s.historyLines(true, 0, "");
  ASSERT_EQ(all.size(), maxTerminalHistory);
  EXPECT_EQ(all.front(), "out 1");
  EXPECT_EQ(all.back(), "out 2000");
}

TEST(History, FullViewLeavesOutThePromptsThatTheNextEntryRepeats) {
  fakeSession f;
  auto& s = *f.session;
  testing::updateCurrentHistory(s, "ls", {"~$ ls", "a.txt", "\x1b[32m~$\x1b[0m "});
  testing::updateCurrentHistory(s, "true", {});
  testing::updateCurrentHistory(s, "cat", {"~$ cat", "~$ typed"});  // text after the prompt: kept
  testing::updateCurrentHistory(s, "pwd", {"~$ pwd", "/x", "~$ "});
  EXPECT_EQ(s.historyLines(true, 0, ""), (lines{"~$ ls", "a.txt", "~$ cat", "~$ typed", "~$ pwd", "/x", "~$ "}));
  EXPECT_EQ(s.historyLines(false, 0, ""), (lines{"~$ pwd", "/x", "~$ "}));
}

TEST(History, LinesAreCutToTheTokenBudget) {
  fakeSession f;
  auto& s = *f.session;
  testing::updateCurrentHistory(s, "x", {"a", "b", "c", "d", "e"});
  EXPECT_EQ(s.historyLines(false, 3, ""), (lines{"a", "b", "c"}));
  EXPECT_EQ(s.historyLines(false, 3, "FRONT"), (lines{"c", "d", "e"}));
  EXPECT_EQ(s.historyLines(true, 2, "front"), (lines{"d", "e"}));
}

TEST(View, AnswersWithOneHistoryResponse) {
  process::manualClock clock;
  fakeSession f(clock);
  auto& s = *f.session;
  std::vector<terminal::v1::Response> out;

  terminal::v1::Request last;
  last.set_action_id(" a1 ");
  last.set_max_token(1);
  out.push_back(viewResponse(s, false, &last));  // empty history: nothing to cut
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type(), "history");
  EXPECT_EQ(out[0].terminal(), "f");
  EXPECT_EQ(out[0].action_id(), " a1 ");
  EXPECT_EQ(out[0].output_size(), 0);
  EXPECT_EQ(out[0].terminal_status(), "idle");
  EXPECT_EQ(out[0].result(), "");

  testing::updateCurrentHistory(s, "ls", {"~$ ls", "a", "~$ "});
  testing::updateCurrentHistory(s, "pwd", {"~$ pwd", "/x", "~$ "});
  s.setRunning(true);
  clock.advance(10s);
  terminal::v1::Request full;
  full.set_max_token(5);
  full.set_truncate_from("front");
  out.push_back(viewResponse(s, true, &full));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(lines(out[1].output().begin(), out[1].output().end()), (lines{"a", "~$ pwd", "/x", "~$ "}));
  EXPECT_EQ(out[1].terminal_status(), "running");
  EXPECT_EQ(s.lastAccess(), clock.now());  // view touches

  out.push_back(viewResponse(s, false, nullptr));  // no request: no cut, no action id
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].output_size(), 3);
  EXPECT_EQ(out[2].action_id(), "");
}

TEST(EndsAtPrompt, AWholePromptWithNothingButEscapesAfterIt) {
  struct {
    std::string_view tail;
    bool want;
  } const cases[] = {
      {"__VOREL_PROMPT__0__~$ ", true},       {"__VOREL_PROMPT__0__~/a b$ \x1b[K", true},
      {"__VOREL_PROMPT__0__~$ ls", false},  // typed text, or output after the prompt
      {"__VOREL_PROMPT__0__~$ \r\nx", false}, {"__VOREL_PROMPT__0__~/pro", false},  // not all there yet
      {"__VOREL_PROMPT__0__", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endsAtPrompt(c.tail), c.want) << c.tail;
}

constexpr std::string_view prompt = "__VOREL_PROMPT__0__~$ ";

// Waits until the pump has queued n chunks in all.
void awaitQueued(terminalSession& s, std::uint64_t n) {
  while (s.outputChan().pushCount() < n) std::this_thread::sleep_for(1ms);
}

TEST(WaitForOutputSettle, ReturnsOnceTheOutputHasBeenQuietCountedFromItsLastChunk) {
  fakeSession f;
  const auto start = std::chrono::steady_clock::now();
  f.session->waitForOutputSettle(50ms, 10s, f.session->markInput());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // from the write, when nothing came
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Between runs the wait takes the output itself: what an idle shell printed
// reaches the history, and a view shows it.
TEST(WaitForOutputSettle, WaitsUntilTheDeadlineWhileOutputKeepsComingAndKeepsIt) {
  fakeSession f;
  std::atomic<bool> stop{false};
  std::thread shell([&] {
    for (int i = 0; !stop; ++i) {
      f.pty->feed("line " + std::to_string(i) + "\r\n");
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  f.session->waitForOutputSettle(50ms, 400ms, f.session->markInput());
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  shell.join();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  const auto shown = viewResponse(*f.session, false, nullptr);
  ASSERT_GE(shown.output_size(), 10);
  EXPECT_EQ(shown.output(0), "line 0");
}

// Regression: a line typed into an idle shell was answered 250 ms later
// with the previous command's output; its own never showed.
TEST(WaitForOutputSettle, ALineIntoAnIdleShellIsAnsweredOnceItsPromptIsBack) {
  fakeSession f;
  auto& s = *f.session;
  f.pty->feed(std::string(prompt));
  awaitQueued(s, 1);
  s.takeIdleOutputIfFree();
  EXPECT_TRUE(s.historyLines(false, 0, "").empty()) << "a prompt alone is no entry";

  const auto mark = s.markInput();
  const auto start = std::chrono::steady_clock::now();
  std::thread shell([&] {
    std::this_thread::sleep_for(20ms);  // the prompt already shown is not the answer
    f.pty->feed("echo hi\r\n");
    f.pty->feed("hi\r\n" + std::string(prompt));
  });
  s.waitForOutputSettle(5s, 10s, mark, true);
  shell.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(s.historyLines(false, 0, ""), (lines{"\x1b[32m~$ \x1b[0mecho hi", "hi", "\x1b[32m~$ \x1b[0m"}));
  EXPECT_TRUE(s.promptSynced());
}

// A run renders the output itself: the wait ends once it has, after the
// quiet, never earlier.
TEST(WaitForOutputSettle, DuringARunWaitsUntilTheRunHasRenderedWhatCame) {
  fakeSession f;
  auto& s = *f.session;
  auto lease = s.leaseOutput();  // a run consumes
  f.pty->feed("x");
  awaitQueued(s, 1);
  std::atomic<bool> settled{false};
  std::thread action([&] {
    s.waitForOutputSettle(20ms, 10s, {std::chrono::steady_clock::now(), 0});
    settled = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(settled) << "settled before the output was rendered";
  (void)s.outputChan().tryPop();
  s.noteRendered(s.outputChan().popCount());
  action.join();
  EXPECT_TRUE(settled);
}

// Regression: history grew by every entry's full output up to 2000
// entries, gigabytes for a session of long outputs.
TEST(History, IsBoundedByBytesOldestFirst) {
  fakeSession f;
  auto& s = *f.session;
  const lines output(1024, std::string(1000, 'x'));  // about 1 MiB per entry
  for (int i = 0; i < 100; ++i) testing::updateCurrentHistory(s, "cmd" + std::to_string(i), output);
  EXPECT_LE(s.historyBytes(), maxHistoryBytes);
  EXPECT_GT(s.historyBytes(), maxHistoryBytes / 2);
  const auto all = s.historyLines(true, 0, "");
  EXPECT_EQ(all.size() % output.size(), 0u);
  EXPECT_LT(all.size(), 100 * output.size());

  // A current entry larger than the cap alone stays, and the view of it is
  // cut to its newest lines.
  lines huge(70 * 1024, std::string(1000, 'y'));
  huge.back() = "last";
  testing::updateCurrentHistory(s, "huge", huge);
  EXPECT_EQ(s.historyLines(false, 0, "").size(), s.historyLines(true, 0, "").size());
  const auto view = s.historyLines(true, 0, "");
  std::size_t bytes = 0;
  for (const auto& line : view) bytes += lineBytes(line);
  EXPECT_LE(bytes, maxHistoryBytes);
  EXPECT_LT(view.size(), huge.size());
  EXPECT_EQ(view.back(), "last");
  testing::updateCurrentHistory(s, "small", {"a"});
  EXPECT_EQ(s.historyLines(true, 0, "").back(), "a");
  EXPECT_LE(s.historyBytes(), maxHistoryBytes);
}

}  // namespace
}  // namespace terminal
