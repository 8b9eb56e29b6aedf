// The terminal commands' text: how a typed line gives the fields of a
// terminal request, and how the lines and results of the replies read for a
// person.
//
// The lines of a shell come rendered by the sidecar: printable text with
// colour (SGR) sequences. On a terminal they print with their colours; a
// line redrawn in place is clipped to the width of the window, so that it
// takes exactly one row. Results may hold the control characters of a key
// that was sent; they print as escapes, as the key was typed.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace devbridge {

// The options a terminal command takes, as a mask.
enum terminalOption : unsigned {
  optionName = 1,    // -t NAME
  optionDir = 2,     // -d DIR
  optionBudget = 4,  // --max-token N, --front
};

struct terminalArgs {
  std::string terminal = "shell";
  std::string execDir;
  std::int32_t maxToken = 0;
  bool front = false;  // keep the end of the output when it is cut
  std::string text;    // the rest of the line after the options, exactly as typed
  std::string error;   // why the line does not fit the options; empty when it fits
};

// Options come first, each a word (quoted as for splitWords) with its value
// in the next word. The text starts at the first word that does not begin
// with "-" (a lone "-" is text), or after "--".
terminalArgs parseTerminalArgs(std::string_view line, unsigned allowed);

// line cut to at most cols columns on a terminal: escape sequences take
// none, wide characters two. After a cut the colours are switched off.
std::string clipLine(std::string_view line, std::size_t cols);

// line without its escape sequences, for output that is not a terminal.
std::string plainLine(std::string_view line);

// text with its control characters (line feeds aside) written as \xNN.
std::string visibleText(std::string_view text);

// The command of a send_key request that types exactly these bytes. The
// sidecar trims white space off the command and decodes backslash escapes
// only in a command that holds a backslash: so every byte that is no
// printable ASCII (white space among them) goes as \xNN, and a backslash or
// a double quote as its escape.
std::string keyRequestText(std::string_view bytes);

// A finish reply's result: the informational text, and the exit code of a
// last line "exit code N" ("0" when there is no such line).
struct finishResult {
  std::string info;
  std::string exitCode;
};
finishResult splitFinishResult(std::string_view result);

// What to do about a terminal error reply, for the shell it names: the way
// back from a shell that has exited ("reset -t NAME"); empty when there is
// nothing to add.
std::string errorHint(std::string_view result, std::string_view terminal);

// How long something took: "0.4s" (with tenths only when precise and under
// 10 s), "42s", "2m05s", "1h02m05s".
std::string elapsedText(std::chrono::steady_clock::duration d, bool precise);

// A command's output (its first line, without colours) that does not begin
// with the prompt line of the command: what came before was cut.
bool outputCutAtStart(std::string_view firstLine);

}  // namespace devbridge
