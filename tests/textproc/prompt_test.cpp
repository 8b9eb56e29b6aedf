/*
 * Table-driven tests for the prompt-tidying steps of textproc/prompt.h, from finding a prompt
 * separator through stripping shell markers, dropping echoes, rewriting and prepending prompt
 * lines, to colouring them. Each test walks a table of cases under SCOPED_TRACE, so a failure
 * names its case. Most tests call the copying wrappers from prompt_copies.h, which leave the
 * case's text untouched. The ShellPrompts test instead runs the in-place steps one after another
 * on a single string, in the order the sidecar uses. It checks the final text, the exit status and
 * the prompt count, and checks that no prompt tag survives.
 */
#include "textproc/prompt.h"

#include <gtest/gtest.h>

#include "prompt_copies.h"

namespace textproc {
namespace {

// A separator is one of "$", "#" or "%" followed by a space, so "no prompt$" has none. In "user#
// echo 5% $ x" the first separator is "# " at byte 4 and the last is "$ " at byte 14.
TEST(PromptSeparator, FindsTheLastAndTheFirst) {
  // A position of -1 together with an empty separator is what both functions return for a line
  // without any separator.
  struct {
    const char* line;
    std::ptrdiff_t lastPos;
    const char* lastSep;
    std::ptrdiff_t firstPos;
    const char* firstSep;
  } const cases[] = {
      {"", -1, "", -1, ""},
      {"no prompt$", -1, "", -1, ""},
      {"~$ ls", 1, "$ ", 1, "$ "},
      {"user# echo 5% $ x", 14, "$ ", 4, "# "},
      {"a% b# c$ d% e", 10, "% ", 1, "% "},
      {"$ $ ", 2, "$ ", 0, "$ "},
      {"\xc3\xa9$ x", 2, "$ ", 2, "$ "},  // byte offsets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto last = findPromptSeparator(c.line);
    EXPECT_EQ(last.pos, c.lastPos);
    EXPECT_EQ(last.sep, c.lastSep);
    const auto first = findFirstPromptSeparator(c.line);
    EXPECT_EQ(first.pos, c.firstPos);
    EXPECT_EQ(first.sep, c.firstSep);
  }
}

}  // namespace
}  // namespace textproc

namespace textproc {
namespace {

// The cases build each prompt as this marker, then a status of digits, then "__", then the prompt
// text.
#define MARK "__VOREL_PROMPT__"

// The tag every prompt line starts with until the last step removes it.
#define TAG "\xff"

// The shell's marker here is the fixed one alone: a shell's key only makes
// it longer.
TEST(StripShellPrompts, RemovesMarkersTagsPromptLinesAndCountsStatuses) {
  // exitIn and countIn are the values held before this text arrives; text_, exitCode and
  // promptCount are what the step is expected to leave.
  struct {
    const char* name;
    std::string text;
    std::string exitIn;
    int countIn;
    std::string text_;
    std::string exitCode;
    int promptCount;
  } const cases[] = {
      {"empty text changes nothing", "", "7", 3, "", "7", 3},
      {"prompt with status", MARK "0__~/proj$ ", "", 0, TAG "~/proj$ ", "0", 1},
      {"prompt with a command", MARK "0__~/proj$ ls", "", 0, TAG "~/proj$ ls", "0", 1},
      {"counts add to the count given", MARK "1__~$ false\n" MARK "0__~$ ", "", 2, TAG "~$ false\n" TAG "~$ ", "0", 4},
      {"empty status", MARK "__~$ ", "7", 1, TAG "~$ ", "7", 1},
      {"negative status", MARK "-1__~$ ", "7", 1, TAG "~$ ", "7", 1},
      {"status is the leading digits", MARK "12x__~$ ", "", 0, TAG "~$ ", "12", 1},
      {"status of many digits", MARK "00123__x$ ", "", 0, TAG "x$ ", "00123", 1},
      {"a status counts once the prompt has ended", MARK "0__~/pr", "", 0, TAG "~/pr", "", 0},
      {"marker without underscores goes alone", MARK "b", "", 0, TAG "b", "", 0},
      {"underscores only in the status part", MARK "_0__/$ ", "", 0, TAG "/$ ", "", 0},
      {"what shows nothing stays before the prompt", "\x1b[1m" MARK "0__~$ \x1b[0m", "", 0, TAG "\x1b[1m~$ \x1b[0m",
       "0", 1},
      {"output before the marker is a line of its own", "a " MARK "0__~$ ", "", 0, "a\n" TAG "~$ ", "0", 1},
      {"blanks at the end of the line before go", "b  \t\n" MARK "0__~$ ", "", 0, "b\n" TAG "~$ ", "0", 1},
      {"only-marker line is dropped", "out\n" MARK "3__\nmore", "", 0, "out\nmore", "", 0},
      {"second marker in a line stays", MARK "0__~$ echo " MARK "1__", "", 0, TAG "~$ echo " MARK "1__", "0", 1},
      {"blank lines dropped", "a\n \t\n\nb\n", "", 0, "a\nb", "", 0},
  };
  // Per the table, a status is taken only when it has leading digits and the text after "__"
  // contains "$ ". For example, "12x__~$ " yields "12", while "-1__" or an unfinished "~/pr"
  // leaves exitIn and countIn as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts accumulate: in "counts add to the count given" two finished prompts raise countIn 2
    // to 4, and the exit code becomes the last prompt's "0".
    const auto scan = stripShellPrompts(c.text, MARK, c.exitIn, c.countIn);
    EXPECT_EQ(scan.text, c.text_);
    EXPECT_EQ(scan.exitCode, c.exitCode);
    EXPECT_EQ(scan.promptCount, c.promptCount);
  }
}

// Per the cases, the text after the last separator must be the command, optionally followed by
// arguments, or the actual command, or a "cd ... &&" prefix. A line with nothing typed, or an
// empty command, never matches.
TEST(LooksLikePromptCommand, NeedsAPromptAndTheCommand) {
  struct {
    const char* line;
    const char* command;
    const char* actual;
    bool expected;
  } const cases[] = {
      {"~$ ", "ls", "ls", false},
      {"~$    ", "", "", false},
      {"no prompt ls", "ls", "ls", false},
      {"~$ ls -la", "ls", "", true},
      {"~$ echo hi", "ls", "ls", false},
      {"~$ cd '/tmp' && make", "x", "y", true},
      {"~$ cd '/tmp' ; make", "x", "y", false},
      {"~$ (sleep 1) > /tmp/l 2>&1 < /dev/null &", "sleep 1 &", "(sleep 1) > /tmp/l 2>&1 < /dev/null &", true},
      {"~$ anything", "", "", false},
      {"a$ b$ ls", "b", "", false},  // only the text after the last separator counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(looksLikePromptCommand(c.line, c.command, c.actual), c.expected);
  }
}

// Shared by the echo, rewrite and prepend tables. command is what the user asked for; actual is
// the form the shell received, which can carry a cd prefix or a background wrapper.
struct tidyCase {
  const char* name;
  std::string text;
  std::string command;
  std::string actual;
  std::string expected;
};

// Echo lines are dropped only when some tagged line already shows the command. Lines holding
// Write-Output and Get-Location, and blank lines, are dropped in every case.
TEST(StripInjectedEcho, DropsEchoesOnlyWhenAPromptLineShowsTheCommand) {
  const tidyCase cases[] = {
      {"empty", "", "ls", "ls", ""},
      {"bare echo dropped", TAG "~$ ls\nls\na.txt", "ls", "ls", TAG "~$ ls\na.txt"},
      {"bare echo kept without the prompt", "ls\na.txt", "ls", "ls", "ls\na.txt"},
      {"echo of the actual command", TAG "~$ cd '/t' && ls\ncd '/t' && ls\nx", "ls", "cd '/t' && ls",
       TAG "~$ cd '/t' && ls\nx"},
      {"echo compared trimmed, kept untrimmed", TAG "~$ ls\n  ls \n a.txt ", "ls", "ls", TAG "~$ ls\n a.txt "},
      {"a program's line like a prompt shows no command", "~$ ls\nls\na.txt", "ls", "ls", "~$ ls\nls\na.txt"},
      {"probe lines dropped", "Write-Output (Get-Location).Path\nx", "y", "y", "x"},
      {"blank lines dropped", "a\n\n \nb", "ls", "ls", "a\nb"},
      {"output equal to the command kept", "echo\nx", "echo", "echo", "echo\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripInjectedEcho(c.text, c.command, c.actual), c.expected);
  }
}

// Only the first tagged line whose typed text matches is cut back to its prompt plus command.
// Untagged lines, and prompts with nothing typed, are left alone.
TEST(RewritePromptLine, ShowsTheUsersCommandAfterTheFirstMatchingPrompt) {
  // The wrapper the shell receives for "sleep 30 &": output goes to a log, and a notice line is
  // echoed.
  const std::string bg =
      "(sleep 30) > /tmp/terminal-bg-t-1.log 2>&1 < /dev/null & echo \"[backgrounded] log:/tmp/terminal-bg-t-1.log\"";
  const tidyCase cases[] = {
      {"empty text", "", "ls", "ls", ""},
      {"empty command", TAG "~$ cd '/tmp' && ls", "", "x", TAG "~$ cd '/tmp' && ls"},
      {"cd prefix", TAG "~$ cd '/tmp' && ls\na", "ls", "cd '/tmp' && ls", TAG "~$ ls\na"},
      {"background form", TAG "~/p$ " + bg + "\n[backgrounded] log:/tmp/terminal-bg-t-1.log", "sleep 30 &", bg,
       TAG "~/p$ sleep 30 &\n[backgrounded] log:/tmp/terminal-bg-t-1.log"},
      {"only the first match", TAG "~$ ls -l\nx\n" TAG "~$ ls -a", "ls", "ls", TAG "~$ ls\nx\n" TAG "~$ ls -a"},
      {"empty prompts skipped", TAG "~$ \n" TAG "~$ ls -l", "ls", "ls", TAG "~$ \n" TAG "~$ ls"},
      {"blank lines kept", "\n" TAG "~$ cd /a && ls\n\n", "ls", "cd /a && ls", "\n" TAG "~$ ls\n\n"},
      {"no match", TAG "~$ echo\nb", "ls", "ls", TAG "~$ echo\nb"},
      {"a program's line like a prompt stays", "~$ cd '/tmp' && ls", "ls", "cd '/tmp' && ls", "~$ cd '/tmp' && ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewritePromptLine(c.text, c.command, c.actual), c.expected);
  }
}

// When the first non-blank line is the bare echo, it is replaced by the last tagged prompt that
// has nothing typed, with its trailing blanks trimmed, plus a space and the command. That prompt
// line also stays where it was.
TEST(PrependPromptToCommand, GivesAnEchoWithoutPromptTheFinalPrompt) {
  const tidyCase cases[] = {
      {"empty text", "", "ls", "ls", ""},
      {"empty command", "ls\n" TAG "~$ ", "", "", "ls\n" TAG "~$ "},
      {"echo gets the last empty prompt", "ls\na.txt\n" TAG "~/proj$ ", "ls", "ls",
       TAG "~/proj$ ls\na.txt\n" TAG "~/proj$ "},
      {"blanks and tabs after the prompt go", "ls\n" TAG "~$ \t \t", "ls", "ls", TAG "~$ ls\n" TAG "~$ \t \t"},
      {"leading blank lines", "\n  \nls\n" TAG "~$ ", "ls", "ls", "\n  \n" TAG "~$ ls\n" TAG "~$ "},
      {"echo of the actual command", " cd '/t' && ls \n" TAG "/t$ ", "ls", "cd '/t' && ls", TAG "/t$ ls\n" TAG "/t$ "},
      {"the last empty prompt wins", "ls\n" TAG "/a$ \nx\n" TAG "/b$ ", "ls", "ls",
       TAG "/b$ ls\n" TAG "/a$ \nx\n" TAG "/b$ "},
      {"prompts with text are not empty", "ls\n" TAG "/a$ \n" TAG "/b$ x", "ls", "ls",
       TAG "/a$ ls\n" TAG "/a$ \n" TAG "/b$ x"},
      {"first line already a prompt", TAG "~$ ls\n" TAG "~$ ", "ls", "ls", TAG "~$ ls\n" TAG "~$ "},
      {"first line not the command", "a.txt\n" TAG "~$ ", "ls", "ls", "a.txt\n" TAG "~$ "},
      {"a program's line like an empty prompt is none", "ls\n~$ ", "ls", "ls", "ls\n~$ "},
      {"no empty prompt", "ls\na.txt", "ls", "ls", "ls\na.txt"},
      {"all blank", "\n ", "ls", "ls", "\n "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prependPromptToCommand(c.text, c.command, c.actual), c.expected);
  }
}

// Every tag is removed. Green is added only when the trimmed text before the first separator
// starts with "~", "/" or a letter and a colon. A coloured line is rebuilt from its text with
// escapes stripped, which is why "~$\x1b[0m ls" still finds "$ ".
TEST(ColorizePrompts, ColoursPromptLinesThatStartWithAPathAndRemovesTheTags) {
  struct {
    const char* name;
    std::string text;
    std::string expected;
  } const cases[] = {
      {"empty", "", ""},
      {"home prompt", TAG "~/proj$ ls", "\x1b[32m~/proj$ \x1b[0mls"},
      {"root prompt", TAG "/# id", "\x1b[32m/# \x1b[0mid"},
      {"drive path", TAG "C:\\work$ dir", "\x1b[32mC:\\work$ \x1b[0mdir"},
      {"lower-case drive", TAG "d:% x", "\x1b[32md:% \x1b[0mx"},
      {"not a path", TAG "Total: 5% done", "Total: 5% done"},
      {"relative path", TAG "x/y$ z", "x/y$ z"},
      {"digit before the colon", TAG "1:$ x", "1:$ x"},
      {"leading blanks", TAG "  /x# y", "\x1b[32m  /x# \x1b[0my"},
      {"first separator decides", TAG "/a$ echo 5% $ x", "\x1b[32m/a$ \x1b[0mecho 5% $ x"},
      {"prompt loses its other colours", TAG "\x1b[1m~$ \x1b[0mls \x1b[34mdir\x1b[0m", "\x1b[32m~$ \x1b[0mls dir"},
      {"separator hidden by colours", TAG "~$\x1b[0m ls", "\x1b[32m~$ \x1b[0mls"},
      {"other lines keep their colours", "\x1b[31merror\x1b[0m\n" TAG "~$ ",
       "\x1b[31merror\x1b[0m\n\x1b[32m~$ \x1b[0m"},
      {"a program's line like a prompt stays", "~/proj$ ls", "~/proj$ ls"},
      {"blank lines kept", "a\n\n  \nb", "a\n\n  \nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(colorizePrompts(c.text), c.expected);
  }
}

// The chain a running command's output goes through, for the prompts of a
// shell whose marker is KEYED.
#define KEYED MARK "kkkkkkkkkkkkkkkk"
// How colorizePrompts wraps the prompt through its separator.
#define GREEN(p) "\x1b[32m" p "\x1b[0m"

// What the chain leaves: the final text, plus the last status and the number of prompts counted,
// both starting empty or zero.
struct shellChain {
  std::string text;
  std::string exitCode;
  int promptCount = 0;
};

// stripShellPrompts goes first because only the lines it tags are treated as prompts by the later
// steps. colorizePromptsInPlace goes last because it removes those tags.
shellChain runShellChain(std::string text, std::string_view command, std::string_view actual) {
  shellChain out;
  // Working buffer that colorizePromptsInPlace needs alongside the text.
  std::string scratch;
  stripShellPromptsInPlace(text, KEYED, out.exitCode, out.promptCount);
  stripInjectedEchoInPlace(text, command, actual);
  rewritePromptLineInPlace(text, command, actual);
  prependPromptToCommandInPlace(text, command, actual);
  colorizePromptsInPlace(text, scratch);
  out.text = std::move(text);
  return out;
}

// Only lines carrying the KEYED marker become prompts, so a bare MARK or a program's "$ " line
// passes through as output. The cases also cover prompts glued to output that lacks a final line
// feed, and the CAN and blanks a shell may put before its prompt.
TEST(ShellPrompts, OnlyLinesWhereTheShellPrintedItsMarkerAreTreatedAsPrompts) {
  struct {
    const char* name;
    std::string text;
    std::string command;
    std::string actual;
    std::string expected;
    std::string exitCode;
    int promptCount;
  } const cases[] = {
      {"prompt lines of the shell", KEYED "0__~$ ls\na.txt\n" KEYED "2__~$ ", "ls", "ls",
       GREEN("~$ ") "ls\na.txt\n" GREEN("~$ "), "2", 2},
      {"the fixed marker alone is output", MARK "0__~$ ls\n" KEYED "1__~$ ", "cat f", "cat f",
       MARK "0__~$ ls\n" GREEN("~$ "), "1", 1},
      {"a cut prompt does not count yet", "a.txt\n" KEYED "0__~/pr", "ls", "ls", "a.txt\n~/pr", "", 0},
      {"a prompt without its directory yet is dropped", "a.txt\n" KEYED "0__", "ls", "ls", "a.txt", "", 0},
      // The file line once took the echo's place and the echo was dropped.
      {"output like a prompt with cd and &&", "cat notes\n$ git clone x && cd x\n" KEYED "0__~$ ", "cat notes",
       "cat notes", GREEN("~$ ") "cat notes\n$ git clone x && cd x\n" GREEN("~$ "), "0", 1},
      {"output like a prompt stays uncoloured", "/usr$ make\n" KEYED "0__/usr$ ", "x", "x",
       "/usr$ make\n" GREEN("/usr$ "), "0", 1},
      {"only the shell's prompt line is rewritten", "~$ cd '/w' && ls\n" KEYED "0__~$ cd '/w' && ls\n" KEYED "0__/w$ ",
       "ls", "cd '/w' && ls", "~$ cd '/w' && ls\n" GREEN("~$ ") "ls\n" GREEN("/w$ "), "0", 2},
      {"an echo holding a separator gets its prompt", "echo hi # note\nhi\n" KEYED "0__~$ ", "echo hi # note",
       "echo hi # note", GREEN("~$ ") "echo hi # note\nhi\n" GREEN("~$ "), "0", 1},
      // printf 'a\nb': "b" was glued to the prompt and copied onto the
      // command's line.
      {"output without a final line feed", "printf 'a\\nb'\na\nb" KEYED "0__~$ ", "printf 'a\\nb'", "printf 'a\\nb'",
       GREEN("~$ ") "printf 'a\\nb'\na\nb\n" GREEN("~$ "), "0", 1},
      {"blanks before the prompt are no line", "a\n   " KEYED "0__~$ ", "x", "x", "a\n" GREEN("   ~$ "), "0", 1},
      // The prompt begins with CAN, which a renderer may leave in the line;
      // zsh resets colours before its prompt.
      {"zsh's blanks that move its prompt to a line of its own", "x\nb      \n" KEYED "0__~$ ", "x", "x",
       GREEN("~$ ") "x\nb\n" GREEN("~$ "), "0", 1},
      {"two prompts in a row keep their separators", KEYED "0__~$ \n" KEYED "0__~$ ", "x", "x",
       GREEN("~$ ") "\n" GREEN("~$ "), "0", 2},
      {"the prompt's CAN goes with it", "x\nb\x18" KEYED "0__~$ ", "x", "x", GREEN("~$ ") "x\nb\n" GREEN("~$ "), "0",
       1},
      {"colour resets stay on the prompt line", "x\n\x1b[0m\x1b[27m\x1b[24m\x18" KEYED "0__~$ ", "x", "x",
       GREEN("~$ ") "x\n" GREEN("~$ "), "0", 1},
      {"a command typed through a file shown as written", KEYED "0__~$ eval \"$(</f/command-1)\"\n" KEYED "1__~$ ",
       "true\nfalse", "eval \"$(</f/command-1)\"", GREEN("~$ ") "true\nfalse\n" GREEN("~$ "), "1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = runShellChain(c.text, c.command, c.actual);
    EXPECT_EQ(got.text, c.expected);
    EXPECT_EQ(got.exitCode, c.exitCode);
    EXPECT_EQ(got.promptCount, c.promptCount);
    // Tags exist only between the steps; any tag left in the final text would reach the user.
    EXPECT_EQ(got.text.find(promptTag), std::string::npos);
  }
}

// Per these checks, a path starts with "~" or "/", or is an ASCII letter followed by a colon. A
// digit or a multi-byte character before the colon does not count.
TEST(LooksLikePromptPath, HomeRootOrDrive) {
  EXPECT_FALSE(looksLikePromptPath(""));
  EXPECT_TRUE(looksLikePromptPath("~"));
  EXPECT_TRUE(looksLikePromptPath("/"));
  EXPECT_TRUE(looksLikePromptPath("~user/x"));
  EXPECT_TRUE(looksLikePromptPath("C:"));
  EXPECT_TRUE(looksLikePromptPath("z:\\"));
  EXPECT_FALSE(looksLikePromptPath("C"));
  EXPECT_FALSE(looksLikePromptPath("1:"));
  EXPECT_FALSE(looksLikePromptPath("\xc3\xa9:"));
  EXPECT_FALSE(looksLikePromptPath("user@host"));
}

}  // namespace
}  // namespace textproc
