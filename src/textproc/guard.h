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
// The rewrite at the current time; the command line only.
std::string rewriteBackgroundCommand(std::string_view command, std::string_view terminalName);
// "(<command>) > <logPath> 2>&1 < /dev/null &"
std::string formatBackgroundCommand(std::string_view logPath, std::string_view command);

// A path quoted for the shell when it holds one of the characters the shell
// treats specially; otherwise unchanged.
std::string shellEscapePath(std::string_view path);
// The directory of a "cd" in front of a command; forwards to shellEscapePath.
std::string shellEscape(std::string_view path);

}  // namespace textproc
