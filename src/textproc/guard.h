// What is typed into a shell: the guard against a few destructive command
// patterns, the detached form of a command ending in a single "&", and the
// quoting of a directory for the shell.
//
// Thread safety: pure functions (the background rewrite reads the clock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace textproc {

struct commandSafety {
  bool safe = true;
  std::string reason;  // empty when safe
};

commandSafety validateCommandSafety(std::string_view command);

// The detached form of a background command and the log file it writes.
struct backgroundPlan {
  bool rewritten = false;  // false: command is to run unchanged
  std::string command;     // the command line to run
  std::string logPath;     // "/tmp/terminal-bg-<safe name>-<millis>.log" when rewritten
};

// The rewrite at a given time (milliseconds since the Unix epoch).
backgroundPlan planBackgroundCommand(std::string_view command, std::string_view terminalName,
                                     std::int64_t unixMillis);
// "(<command>) > <logPath> 2>&1 < /dev/null &"
std::string formatBackgroundCommand(std::string_view logPath, std::string_view command);

// command as one line for an interactive shell. A command of several lines
// typed as it is runs line by line, each line ending at a prompt of its
// own; this form has the shell run the whole text as one unit, with the
// status of the whole, as a script would: eval "$(printf '<text>')", the
// text rebuilt by printf from escapes, so that the line holds no line feed,
// quote, "!" or control character. A final single "&" stays outside, so
// that the unit as a whole is run in the background. A command of one line
// is returned unchanged. Line ends may be "\n", "\r\n" or "\r".
std::string oneLineCommand(std::string_view command);

// A path quoted for the shell when it holds one of the characters the shell
// treats specially; otherwise unchanged.
std::string shellEscapePath(std::string_view path);
// The directory of a "cd" in front of a command; forwards to shellEscapePath.
std::string shellEscape(std::string_view path);

}  // namespace textproc
