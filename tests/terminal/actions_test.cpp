// Typed input: escape decoding, control characters, and the interactive
// actions on a scripted pty.
#include "terminal/actions.h"
#include "terminal/typed_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "helpers.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::fakeSession;
using Response = terminal::v1::Response;

TEST(DecodeEscaped, EscapesAsInADoubleQuotedStringElseTheTrimmedText) {
  struct testCase {
    std::string input;
    std::string expected;
  };
  const std::vector<testCase> cases = {
      {"  ls -l \t", "ls -l"},
      {"say \"hi\"", "say \"hi\""},  // no backslash: as typed, quotes and all
      {"ls\\n", "ls\n"},
      {"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"", "\a\b\f\n\r\t\v\\\""},
      {"\\x1b[A", "\x1b[A"},
      {"\\x41\\x6a", "Aj"},
      {"\\xff", "\xff"},
      {"\\101\\000x", std::string("A\0x", 3)},
      {"\\377", "\xff"},
      {"\\u00e9\\U0001F600", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"  \\t  ", "\t"},  // trimmed before decoding
      // Failures give the trimmed text back unchanged.
      {"a\\", "a\\"},
      {"\\'", "\\'"},
      {"\\q", "\\q"},
      {"\\x1", "\\x1"},
      {"\\xg0", "\\xg0"},
      {"\\400", "\\400"},
      {"\\12", "\\12"},
      {"\\ud800", "\\ud800"},
      {"\\U00110000", "\\U00110000"},
      {"\\u12", "\\u12"},
      {"say \"x\"\\n", "say \"x\"\\n"},
      {"a\nb\\t", "a\nb\\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEscaped(c.input), c.expected) << c.input;
}

TEST(ControlByte, LettersOfEitherCaseElseTheLowEightBits) {
  struct testCase {
    char32_t r;
    unsigned char expected;
  };
  const std::vector<testCase>
      cases =
          {
              {U'a', 0x01},      {U'A', 0x01}, {U'c', 0x03},      {U'C', 0x03}, {U'd', 0x04},
              {U'z', 0x1A},      {U'Z', 0x1A}, {U'@', 0x40},      {U'[', 0x5B}, {U'\\', 0x5C},
              {U'?', 0x3F},      {U'1', 0x31}, {U'\u00e9', 0xC9},  // é is lower case: É (U+00C9), not a letter A to Z
              {U'\u01c5', 0xC5},                                   // the title-case Dž is not lower case: kept
              {U'\u0101', 0x00},                                   // ā upper-cases to Ā (U+0100)
          };
  for (const auto& c : cases)
    EXPECT_EQ(controlByte(c.r), c.expected) << "U+" << std::hex << static_cast<std::uint32_t>(c.r);
}

const actionTimings quick{1ms, 50ms, 1ms, 1ms, 1ms};

struct sent {
  std::vector<Response> all;
  sendFunc fn() {
    return [this](const Response& r) {
      all.push_back(r);
      return process::error();
    };
  }
};

terminal::v1::Request actionRequest(std::string command) {
  terminal::v1::Request req;
  req.set_action_id("k1");
  req.set_command(std::move(command));
  return req;
}

TEST(Actions, WhatEachActionTypesAndAnswers) {
  struct testCase {
    void (*action)(terminalSession&, const terminal::v1::Request&, const sendFunc&, const actionTimings&);
    std::string command;
    std::string written;
    std::string type;
    std::string result;
  };
  const std::vector<testCase> cases = {
      {sendLine, "ls\\n", "ls\n\r", "action_finish", "string 'ls\n\\n' sent to the terminal"},
      {sendLine, "  ", "\r", "action_finish", "string '\\n' sent to the terminal"},
      {sendKey, "\\x1b[A", "\x1b[A", "action_finish", "key '\x1b[A' sent to the terminal"},
      {sendKey, " \t", "", "error", "command must be defined"},
      {sendControl, " c ", "\x03", "action_finish", "control 'c' sent to the terminal"},
      {sendControl, "C", "\x03", "action_finish", "control 'C' sent to the terminal"},
      {sendControl, "d", "\x04", "action_finish", "control 'd' sent to the terminal"},
      {sendControl, "[", "\x5b", "action_finish", "control '[' sent to the terminal"},
      {sendControl, "cc", "", "error", "Control command must be a single character"},
      {sendControl, "", "", "error", "Control command must be a single character"},
      // A response must be UTF-8 to be sent: bytes that are not show as
      // U+FFFD in the result, while the shell gets them as they are.
      {sendKey, "\\xff", "\xff", "action_finish", "key '\xef\xbf\xbd' sent to the terminal"},
      {sendLine, "a\\377", "a\xff\r", "action_finish", "string 'a\xef\xbf\xbd\\n' sent to the terminal"},
  };
  for (const auto& c : cases) {
    fakeSession f;
    testing::updateCurrentHistory(*f.session, "prev", {"p1", "p2"});
    sent got;
    c.action(*f.session, actionRequest(c.command), got.fn(), quick);
    EXPECT_EQ(f.pty->written(), c.written) << c.command;
    ASSERT_EQ(got.all.size(), 1u);
    const auto& r = got.all[0];
    EXPECT_EQ(r.type(), c.type) << c.command;
    EXPECT_EQ(r.result(), c.result) << c.command;
    EXPECT_EQ(r.terminal(), "f");
    EXPECT_EQ(r.action_id(), "k1");
    EXPECT_EQ(r.terminal_status(), "idle");
    const std::vector<std::string> expectedLines =
        c.type == "error" ? std::vector<std::string>{} : std::vector<std::string>{"p1", "p2"};
    EXPECT_EQ(std::vector<std::string>(r.output().begin(), r.output().end()), expectedLines) << c.command;
  }
}

// A line typed into an idle shell marked the keys as left on its input
// line, so the next command waited for quiet even when the shell had taken
// the line whole and shown its prompt again. Only that case clears the mark.
TEST(Actions, ALineAnIdleShellAnsweredWithItsPromptLeavesNoKeysToClear) {
  const struct {
    std::string line;
    bool keysLeft;
  } cases[] = {
      {"echo hi", false},
      {"echo a\\necho b", true},  // two lines: the prompt may come back before the second is read
      {"read -r x", true},        // no prompt: the line went to a program
  };
  for (const auto& c : cases) {
    auto shell = testing::startShell("a");
    sent got;
    sendLine(*shell, actionRequest(c.line), got.fn(), actionTimings{200ms, 5s});
    ASSERT_EQ(got.all.size(), 1u);
    EXPECT_EQ(shell->takeKeysTyped(), c.keysLeft) << c.line;
  }
}

// Keys typed right after a command's Enter, before the shell has handed the
// terminal from its line editor to the command, were read in the editor's
// modes: unechoed, and their Enter a carriage return that ended no line.
// Here the line follows the command with no gap at all.
TEST(Actions, KeysForACommandWaitUntilItHoldsTheTerminal) {
  auto shell = testing::startShell("k");
  shell->setRunning(true);  // as once a run has typed its command
  shell->writePTY("cat\n");
  sent got;
  sendLine(*shell, actionRequest("typed-early"), got.fn(), actionTimings{200ms, 5s});
  ASSERT_EQ(got.all.size(), 1u);
  const auto lines = shell->historyLines(false, 0, "");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "typed-early"), 2) << "the echo and cat's copy";
}

TEST(Actions, StatusFollowsTheRunningMark) {
  fakeSession f;
  f.session->setRunning(true);
  sent got;
  sendLine(*f.session, actionRequest("y"), got.fn(), quick);
  EXPECT_EQ(got.all.at(0).terminal_status(), "running");
}

TEST(KillProcess, InterruptsKillsAndClearsTheRunningMark) {
  fakeSession f;
  testing::updateCurrentHistory(*f.session, "sleep 9", {"sleep 9"});
  f.session->setRunning(true);
  sent got;
  auto req = actionRequest("");
  killProcess(*f.session, req, got.fn(), quick);
  // Regression: the interrupt was typed, which waits while the terminal's
  // input buffer is full: a signal goes instead, and nothing is written.
  EXPECT_EQ(f.pty->written(), "");
  EXPECT_FALSE(f.session->isRunning());
  ASSERT_EQ(got.all.size(), 1u);
  EXPECT_EQ(got.all[0].type(), "action_finish");
  EXPECT_EQ(got.all[0].result(), "process killed");
  EXPECT_EQ(got.all[0].terminal_status(), "idle");
  EXPECT_EQ(got.all[0].output(0), "sleep 9");
  // The fake handle cannot signal: no SIGTERM, straight to SIGKILL.
  EXPECT_FALSE(killProcessGraceful(*f.session));
}

}  // namespace
}  // namespace terminal
