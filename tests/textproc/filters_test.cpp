/*
 * Checks two byte-level filters of terminal output against tables of input and expected output.
 * filterTerminalOutput removes operating system commands and keeps every other escape, while
 * stripANSI removes CSI sequences and keeps everything else, commands included. Each table row
 * runs under SCOPED_TRACE so that a failing row is reported by its name.
 */
#include "textproc/filters.h"

#include <gtest/gtest.h>

#include <string>

namespace textproc {
namespace {

// The name only labels the trace; input goes to the filter unchanged and the result must equal
// expected byte for byte.
struct filterCase {
  const char* name;
  std::string input;
  std::string expected;
};

// A command ends at whichever of BEL, ESC backslash, CAN or SUB comes first, or at the end of the
// input. ESC ] inside a CSI sequence or a control string starts nothing, yet a lone ESC just
// before a command is kept while the command after it is dropped.
TEST(FilterTerminalOutput, RemovesOperatingSystemCommands) {
  const filterCase cases[] = {
      {"empty", "", ""},
      {"plain", "abc\r\n", "abc\r\n"},
      {"title ended by BEL",
       "a\x1b]0;title\x07"
       "b",
       "ab"},
      {"title ended by ESC backslash", "a\x1b]2;title\x1b\\b", "ab"},
      {"first terminator wins", "\x1b]0;t\x1b\\x\x07y", "x\x07y"},
      {"unterminated runs to the end", "keep\x1b]0;title and more", "keep"},
      {"ESC at the end", "a\x1b", "a\x1b"},
      {"CSI kept", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"other escapes kept",
       "\x1b"
       "7\x1b(B",
       "\x1b"
       "7\x1b(B"},
      {"two commands", "\x1b]0;a\x07x\x1b]1;b\x07y", "xy"},
      {"non-ASCII kept", "\xc3\xa9\x1b]0;\xe2\x82\xac\x07\xff", "\xc3\xa9\xff"},
      // The renderer's grammar: "]" ends the CSI sequence, no command starts there.
      {"ESC ] inside a CSI sequence", "\x1b[1\x1b]0;t\x07m", "\x1b[1\x1b]0;t\x07m"},
      {"ESC ] inside a control string", "\x1bPx\x1b]0;t\x07\x1b\\y", "\x1bPx\x1b]0;t\x07\x1b\\y"},
      {"CAN cancels a command",
       "a\x1b]0;title\x18"
       "b",
       "ab"},
      {"SUB cancels a command",
       "a\x1b]0;title\x1a"
       "b",
       "ab"},
      {"lone ESC before a command", "\x1b\x1b]0;t\x07x", "\x1bx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filterTerminalOutput(c.input), c.expected);
  }
}

// A CSI sequence ends at its final byte even past a line feed, which is swallowed with it
// ("a\x1b[1\nCb" gives "ab"). CAN drops the open sequence and keeps what follows.
TEST(StripANSI, RemovesOnlyCSISequences) {
  const filterCase cases[] = {
      {"empty", "", ""},
      {"prompt", "\x1b[32m~$\x1b[0m ls", "~$ ls"},
      {"OSC passes", "\x1b]0;title\x07x", "\x1b]0;title\x07x"},
      {"private mode", "\x1b[?25lword\x1b[?25h", "word"},
      {"unterminated runs to the end", "ab\x1b[12", "ab"},
      {"CAN cancels a CSI sequence",
       "ab\x1b[12\x18"
       "c",
       "abc"},
      {"lone ESC",
       "a\x1b"
       "b",
       "a\x1b"
       "b"},
      {"ESC at the end", "a\x1b", "a\x1b"},
      {"final after line feed", "a\x1b[1\nCb", "ab"},
      {"UTF-8 kept", "\xe2\x82\xac\x1b[1m\xc3\xa9", "\xe2\x82\xac\xc3\xa9"},
      {"other escape sequences kept",
       "\x1b(B\x1b"
       "7x\x1b=",
       "\x1b(B\x1b"
       "7x\x1b="},
      {"a command is kept whole", "\x1b]0;\x1b[31m\x07x", "\x1b]0;\x1b[31m\x07x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripANSI(c.input), c.expected);
  }
}

}  // namespace
}  // namespace textproc
