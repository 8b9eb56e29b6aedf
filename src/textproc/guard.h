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
backgroundPlan planBackgroundCommand(std::string_view command, std::string_view terminalName, std::int64_t unixMillis);
// "(<command>) > <logPath> 2>&1 < /dev/null &"
std::string formatBackgroundCommand(std::string_view logPath, std::string_view command);

// command as one command of the shell. The lines of a command of several
// lines, run as they are, each end at a prompt of their own, and a
// "cd DIR && " in front would hold for the first alone; as
// eval '<text>' (line ends made "\n") the shell runs the whole as one unit,
// with the status of the whole, as a script would. A final single "&" stays
// outside, so that the unit as a whole runs in the background. A command of
// one line is returned unchanged. Line ends may be "\n", "\r\n" or "\r".
std::string commandUnit(std::string_view command);

// The longest command line typed into a shell as it is.
inline constexpr std::size_t maxTypedCommand = 256;

// Whether a command line reaches the shell through a file rather than typed
// as it is: when it holds a line break or another control character (a line
// editor acts on a tab or an escape; a line feed ends the line early), or is
// longer than maxTypedCommand bytes (a line editor takes a long line key by
// key, a terminal's own line editing cuts it at a few kilobytes, and its echo
// wraps at the screen's width).
bool needsCommandFile(std::string_view line);

// What is typed to run the text of the file at path: the shell reads the
// file and evaluates its text in the shell itself, with the status of the
// whole. bash and zsh read the file themselves ("$(<file)"); a POSIX shell
// has cat read it. The path is quoted for the shell where it needs it.
std::string sourceCommandFile(std::string_view path, std::string_view shellType);

// A path quoted for the shell when it holds one of the characters the shell
// treats specially; otherwise unchanged.
std::string shellEscapePath(std::string_view path);
// The directory of a "cd" in front of a command; forwards to shellEscapePath.
std::string shellEscape(std::string_view path);

}  // namespace textproc
