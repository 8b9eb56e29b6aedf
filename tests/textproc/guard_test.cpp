/*
 * Tests the helpers that prepare shell commands: quoting a path, joining several lines into one
 * command unit, deciding when a command must go through a file and how that file is read, refusing
 * destructive commands, and rewriting a trailing & into a detached subshell with a log. Every test
 * is table-driven and compares exact strings.
 */
#include "textproc/guard.h"

#include <gtest/gtest.h>

#include <string>

namespace textproc {
namespace {

// A path stays as given unless it holds an ASCII special character. It is then wrapped in single
// quotes, and each single quote inside becomes '"'"', so "/tmp/it's" gives '/tmp/it'"'"'s'.
// Non-ASCII bytes never force quoting, and an empty path stays empty rather than becoming ''.
TEST(ShellEscapePath, QuotesOnlyWhenASpecialCharacterOccurs) {
  struct {
    const char* path;
    const char* expected;
  } const cases[] = {
      {"", ""},
      {"/Users/me/project", "/Users/me/project"},
      {"~/x", "~/x"},
      {"/a=b%c,d", "/a=b%c,d"},
      {"/caf\xc3\xa9/\xe2\x80\x83", "/caf\xc3\xa9/\xe2\x80\x83"},  // non-ASCII, even white space, stays plain
      {"/Users/me/my project", "'/Users/me/my project'"},
      {"/tmp/it's", "'/tmp/it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shellEscapePath(c.path), c.expected);
    EXPECT_EQ(shellEscape(c.path), c.expected);
  }
  // A single special character after "/a" is enough to make the result start with a single quote.
  for (const char c : std::string_view("`;&|<>()[]{}$\\\"'*?#!")) {
    const std::string path = std::string("/a") + c;
    EXPECT_EQ(shellEscapePath(path).front(), '\'') << path;
  }
}

}  // namespace
}  // namespace textproc

namespace textproc {
namespace {

// A one-line command passes unchanged. Any line end (\r\n, \r or \n) becomes \n, and the whole
// text goes inside eval '...', with each inner quote written '\''. A trailing single & with blanks
// after it moves outside the quotes, while the space before it stays inside; && is not moved.
TEST(CommandUnit, KeepsSeveralLinesOneCommand) {
  struct {
    const char* name;
    const char* command;
    const char* expected;
  } const cases[] = {
      {"one line unchanged", "ls -l 'a b' # x!", "ls -l 'a b' # x!"},
      {"lines", "true\nsleep 1; false", "eval 'true\nsleep 1; false'"},
      {"every line end", "a\r\nb\rc", "eval 'a\nb\nc'"},
      {"single quotes closed and reopened", "echo 'x' \"!\" 50% \\\ny", "eval 'echo '\\''x'\\'' \"!\" 50% \\\ny'"},
      {"control characters stay", "a\tb\x1b\nc", "eval 'a\tb\x1b\nc'"},
      {"a final & keeps the unit in the background", "a\nsleep 1 & \t", "eval 'a\nsleep 1 ' &"},
      {"&& is no background", "a\nb &&", "eval 'a\nb &&'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandUnit(c.command), c.expected);
  }
}

// The boundary is inclusive: exactly maxTypedCommand bytes is still typed. Multi-byte UTF-8 alone
// never needs a file.
TEST(NeedsCommandFile, OnlyShortLinesOfPrintableTextAreTyped) {
  struct {
    const char* name;
    std::string line;
    bool file;
  } const cases[] = {
      {"a plain line", "ls -la 'a b' | grep x && echo \"done!\"", false},
      {"UTF-8 text", "echo caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", false},
      {"the longest typed line", std::string(maxTypedCommand, 'x'), false},
      {"one byte longer", std::string(maxTypedCommand + 1, 'x'), true},
      {"a line feed", "eval 'a\nb'", true},
      {"a tab, which would complete", "printf '\t'", true},
      {"an escape", "echo \x1b[31m", true},
      {"DEL", "echo \x7f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needsCommandFile(c.line), c.file);
  }
}

// For bash and zsh the file is read with $(<path). For sh it is read with cat, and the path is
// single-quoted when it holds a space.
TEST(SourceCommandFile, ReadsTheFileInTheShell) {
  EXPECT_EQ(sourceCommandFile("/tmp/f/command-1", "bash"), "eval \"$(</tmp/f/command-1)\"");
  EXPECT_EQ(sourceCommandFile("/tmp/f/command-1", "zsh"), "eval \"$(</tmp/f/command-1)\"");
  EXPECT_EQ(sourceCommandFile("/tmp/my f/command-1", "sh"), "eval \"$(cat '/tmp/my f/command-1')\"");
}

// The first matching rule wins by rule order, not by position in the text: "rm -rf ~ ; rm -rf /"
// reports the root rule. The root rule is case-sensitive, while the home, dd and format rules also
// match upper case. When several flag spellings occur, -rf is reported first. Device rules depend
// on the device name: "fsck /dev/sda1" is blocked and "fsck /dev/disk2" is not.
TEST(ValidateCommandSafety, RulesApplyInOrder) {
  const char* fork = "blocked: fork bomb detected";
  const char* home = "blocked: recursive deletion of home directory";
  const char* dd = "blocked: raw disk write detected";
  const char* format = "blocked: filesystem format on device detected";
  const char* device = "blocked: dangerous filesystem operation on real device";
  struct {
    const char* command;
    std::string reason;  // empty: safe
  } const cases[] = {
      {"", ""},
      {" \t\xe3\x80\x80", ""},
      {"ls -la", ""},
      {":(){ :|:& };:", fork},
      {":(){ :|:&};:", fork},
      {"  :(){ :|:& };:  ", fork},
      {":(){  :|:& };:", ""},  // runs of blanks are not collapsed
      {"rm -rf /", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {"sudo rm -rf /tmp/build", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {"rm -rf /*", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {"rm -Rf /var/x", "blocked: potentially destructive command (contains \"rm -Rf /\")"},
      {"rm -fr /x", "blocked: potentially destructive command (contains \"rm -fr /\")"},
      {"rm -fR /", "blocked: potentially destructive command (contains \"rm -fR /\")"},
      {"rm -fR / ; rm -rf /", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {"RM -RF /", ""},  // root deletion is matched as typed
      {"rm -rf ./build", ""},
      {"rm -rf build", ""},
      {"rm -r /tmp/x", ""},
      {"rm -rf ~/x", home},
      {"rm -rf ~", home},
      {"rm -rf $HOME/x", home},
      {"RM -RF ~", home},
      {"dd if=img of=/dev/disk4", dd},
      {"DD IF=x OF=/DEV/sda", dd},
      {"dd if=a of=b", ""},
      {"mkfs.ext4 /dev/sdb1", format},
      {"mkfs /dev/nvme0n1", format},
      {"fsck /dev/sda1", device},
      {"mkfs.ext4 nvme0n1", device},
      {"MKFS vda", device},
      {"mkfs", ""},
      {"fsck /dev/disk2", ""},
      {":(){ :|:& };: ; rm -rf / ; dd of=/dev/x", fork},
      {"rm -rf ~ ; rm -rf /", "blocked: potentially destructive command (contains \"rm -rf /\")"},
      {"dd if=/dev/zero of=/dev/sda; mkfs /dev/sda", dd},
      {"mkfs.ext4 /dev/sda", format},
  };
  // A result is safe exactly when its reason is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = validateCommandSafety(c.command);
    EXPECT_EQ(result.safe, c.reason.empty());
    EXPECT_EQ(result.reason, c.reason);
  }
}

// Matching runs on lower-cased text, so a non-ASCII letter can complete a rule only when its lower
// case is ASCII.
TEST(ValidateCommandSafety, LowerCasesUnicode) {
  // The Kelvin sign lower-cases to an ASCII "k"; a full-width "D" stays full-width.
  EXPECT_EQ(validateCommandSafety("M\xe2\x84\xaa"
                                  "FS /DEV/SDA")
                .reason,
            "blocked: filesystem format on device detected");
  EXPECT_TRUE(validateCommandSafety("\xef\xbc\xa4\xef\xbc\xa4 of=/dev/x").safe);
}

// A command is rewritten only when, after trailing blanks and tabs are trimmed, it ends in one &
// that is not part of && and has text before it. The base is the text before the &, trimmed on
// both sides. In the log name, each character of name other than an ASCII letter, digit, '-' or
// '_' becomes '_'. A multi-byte character or an invalid byte counts once, so
// "\xc3\xa9\xe6\xbc\xa2\xff-_A9" gives "___-_A9".
TEST(PlanBackgroundCommand, RewritesASingleTrailingAmpersand) {
  const std::int64_t t = 1700000000123;
  // Builds the expected rewrite: the detached form shown in the last test, followed by an echo of
  // the log path.
  const auto detached = [](const std::string& base, const std::string& log) {
    return "(" + base + ") > " + log + " 2>&1 < /dev/null & echo \"[backgrounded] log:" + log + "\"";
  };
  struct {
    const char* command;
    const char* name;
    std::string logPath;  // empty: not rewritten
    std::string base;
  } const cases[] = {
      {"sleep 30 &", "my shell", "/tmp/terminal-bg-my_shell-1700000000123.log", "sleep 30"},
      {"make &  \t ", "t", "/tmp/terminal-bg-t-1700000000123.log", "make"},
      {"  make   &", "t", "/tmp/terminal-bg-t-1700000000123.log", "make"},
      {"cd '/srv' && ./server &", "t", "/tmp/terminal-bg-t-1700000000123.log", "cd '/srv' && ./server"},
      {"a | b > out &", "t", "/tmp/terminal-bg-t-1700000000123.log", "a | b > out"},
      {"x &", "", "/tmp/terminal-bg--1700000000123.log", "x"},
      {"x &", "../../etc/x y", "/tmp/terminal-bg-______etc_x_y-1700000000123.log", "x"},
      {"x &", "\xc3\xa9\xe6\xbc\xa2\xff-_A9", "/tmp/terminal-bg-___-_A9-1700000000123.log", "x"},
      {"make && make install", "t", "", ""},
      {"make &&", "t", "", ""},
      {"make && \t", "t", "", ""},
      {"&", "t", "", ""},
      {" \t& \t", "t", "", ""},
      {"", "t", "", ""},
      {"   ", "t", "", ""},
      {"sleep 1", "t", "", ""},
      {"sleep 1 &\n", "t", "", ""},  // only blanks and tabs are removed from the end
  };
  // When no rewrite happens, the log path is empty and the command comes back unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto plan = planBackgroundCommand(c.command, c.name, t);
    EXPECT_EQ(plan.rewritten, !c.logPath.empty());
    EXPECT_EQ(plan.logPath, c.logPath);
    EXPECT_EQ(plan.command, c.logPath.empty() ? std::string(c.command) : detached(c.base, c.logPath));
  }
}

// The subshell keeps && and | inside one background job; both outputs go to the log and input
// comes from /dev/null.
TEST(FormatBackgroundCommand, RunsTheCommandInADetachedSubshell) {
  EXPECT_EQ(formatBackgroundCommand("/tmp/l.log", "a && b"), "(a && b) > /tmp/l.log 2>&1 < /dev/null &");
}

}  // namespace
}  // namespace textproc
