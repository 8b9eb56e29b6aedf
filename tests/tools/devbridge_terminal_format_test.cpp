// The terminal commands' pure text: the options of a typed line, lines
// clipped to a window, results made visible, keys typed as request text,
// and the exit code of a finish.
#include <algorithm>

#include <gtest/gtest.h>

#include "terminal/typed_input.h"
#include "terminal_format.h"

namespace devbridge {
namespace {

TEST(TerminalFormat, ParseArgs) {
  constexpr unsigned all = optionName | optionDir | optionBudget;
  struct argsCase {
    const char* line;
    unsigned allowed;
    const char* terminal;
    const char* execDir;
    std::int32_t maxToken;
    bool front;
    const char* text;  // as typed
    const char* error;
  };
  const argsCase cases[] = {
      {"", all, "shell", "", 0, false, "", ""},
      {"echo  'a  b' | wc", all, "shell", "", 0, false, "echo  'a  b' | wc", ""},
      {"-t build -d 'my dir' --max-token -5 --front ls -l", all, "build", "my dir", -5, true, "ls -l", ""},
      {"-t \"\" x", all, "", "", 0, false, "x", ""},
      {"-- -t x", all, "shell", "", 0, false, "-t x", ""},
      {"--", all, "shell", "", 0, false, "", ""},
      {"- x", all, "shell", "", 0, false, "- x", ""},
      {"\\x1b[A", optionName, "shell", "", 0, false, "\\x1b[A", ""},
      {"-d /tmp ls", optionName, "shell", "", 0, false, "", "unknown option -d"},
      {"--front", optionName, "shell", "", 0, false, "", "unknown option --front"},
      {"-x ls", all, "shell", "", 0, false, "", "unknown option -x"},
      {"-t", all, "shell", "", 0, false, "", "option -t needs a value"},
      {"--max-token 2147483648 ls", all, "shell", "", 0, false, "", "--max-token takes a whole number, not 2147483648"},
      {"--max-token x ls", all, "shell", "", 0, false, "", "--max-token takes a whole number, not x"},
      {"-t 'open", all, "shell", "", 0, false, "", "unterminated quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto a = parseTerminalArgs(c.line, c.allowed);
    EXPECT_EQ(a.error, c.error);
    if (!a.error.empty()) continue;
    EXPECT_EQ(a.terminal, c.terminal);
    EXPECT_EQ(a.execDir, c.execDir);
    EXPECT_EQ(a.maxToken, c.maxToken);
    EXPECT_EQ(a.front, c.front);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(TerminalFormat, ClipLineCountsColumnsNotBytes) {
  const std::string prompt = "\x1b[32m/s$ \x1b[0m";
  struct clipCase {
    std::string line;
    std::size_t cols;
    std::string clipped;
  };
  const clipCase cases[] = {
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"", 3, ""},
      {prompt + "ls", 6, prompt + "ls"},            // escape sequences take no column
      {prompt + "ls -l", 6, prompt + "ls\x1b[0m"},  // a cut switches the colours off
      {"\x1b[1mbold", 10, "\x1b[1mbold"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},                 // é: two bytes, one column
      {"\xe6\x97\xa5\xe6\x9c\xac", 3, "\xe6\x97\xa5"},  // 日本: two columns each
      {"a\xcc\x81"
       "b",
       1, "a\xcc\x81"},  // a combining accent takes none
  };
  for (const auto& c : cases) EXPECT_EQ(clipLine(c.line, c.cols), c.clipped) << c.line << " " << c.cols;
  EXPECT_EQ(plainLine(prompt + "ls"), "/s$ ls");
}

TEST(TerminalFormat, VisibleTextShowsControlsAsTyped) {
  EXPECT_EQ(visibleText("key '\x1b[A' sent to the terminal"), "key '\\x1b[A' sent to the terminal");
  EXPECT_EQ(visibleText(std::string("a\tb\x7f\rc\n\0", 8)), "a\\x09b\\x7f\\x0dc\n\\x00");
  EXPECT_EQ(visibleText("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(TerminalFormat, FinishResult) {
  const std::string info =
      "---\n[INFO] Shell session 'shell' busy with running commands. Switched to session 'shell-1'.\n---";
  struct resultCase {
    std::string result;
    std::string info;
    std::string exitCode;
  };
  const resultCase cases[] = {
      {"", "", "0"},
      {"exit code 2", "", "2"},
      {"exit code 127", "", "127"},
      {info, info, "0"},
      {info + "\nexit code 3", info, "3"},
      {"exit code x", "exit code x", "0"},
      {"exit code ", "exit code ", "0"},
  };
  for (const auto& c : cases) {
    const auto r = splitFinishResult(c.result);
    EXPECT_EQ(r.info, c.info) << c.result;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.result;
  }
}

// Keys typed during a run reach the shell byte for byte through the
// sidecar's decoding, which trims white space and decodes only text with a
// backslash: white space, controls, quotes and bytes that are no UTF-8.
TEST(TerminalFormat, KeyRequestTextTypesEveryByte) {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  const std::string cases[] = {
      "a",           " ",      "\r",      "exit()\r", "\t",    "  lead and trail  ",
      "\x04",        "\x1b[A", "\\",      "\"",       "\\x41", "say \"hi\"\r",
      "caf\xc3\xa9", "\xff",   everyByte,
  };
  for (const auto& keys : cases) {
    const auto text = keyRequestText(keys);
    EXPECT_EQ(terminal::decodeEscaped(text), keys) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; })) << text;
  }
}

}  // namespace
}  // namespace devbridge
