// The managed shells' prompt marker line, written (promptText, for the
// shells' settings) and read (the functions below) here alone:
//   "__VOREL_PROMPT__" <exit status digits> "__" <directory> "$ " <typed text>
// Recognising it yields exit statuses; the other functions tidy rendered
// output for display. Positions are byte offsets.
//
// A running command's output goes through the steps at the bottom, in
// their order: a prompt line is a line in which the shell printed its own
// marker (the fixed one followed by the shell's key), and only such lines
// are rewritten, matched as echoes or coloured. Text that a program prints,
// even text that looks like a prompt or holds the fixed marker, is left as
// it came.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textproc {

inline constexpr std::string_view promptMarker = "__VOREL_PROMPT__";
// What ends the exit status, and what ends every managed prompt.
inline constexpr std::string_view promptStatusEnd = "__";
inline constexpr std::string_view promptEnd = "$ ";

// The prompt from the marker on, in a shell's own terms: marker (the fixed
// marker and whatever the shell expands to its key), then the shell's
// expansions of the exit status and of the working directory.
inline std::string promptText(std::string_view marker, std::string_view status, std::string_view directory) {
  std::string text(marker);
  text.append(status).append(promptStatusEnd).append(directory).append(promptEnd);
  return text;
}
// The character every managed prompt begins with, before ST and the
// marker: it cancels an escape sequence the output before it left open.
inline constexpr char cancelCharacter = '\x18';

struct promptScan {
  std::string text;      // the text with the markers removed
  std::string exitCode;  // status of the last counted prompt
  int promptCount = 0;   // prompts that carried a status
};

// A prompt separator ("$ ", "# " or "% ") in a line; pos -1 and an empty sep
// when there is none.
struct promptSeparator {
  std::ptrdiff_t pos = -1;
  std::string_view sep;
};

// The separator that occurs last in the line (the rightmost last occurrence).
promptSeparator findPromptSeparator(std::string_view line);
// The separator that occurs first in the line.
promptSeparator findFirstPromptSeparator(std::string_view line);

bool looksLikePromptCommand(std::string_view line, std::string_view command, std::string_view actualCommand);
bool looksLikePromptPath(std::string_view s);

// Starts a line that the shell printed its prompt in, from
// stripShellPromptsInPlace until colorizePromptsInPlace in tagged mode
// removes it. Rendered text is valid UTF-8, which this byte never is, so no
// output of a program can hold it.
inline constexpr char promptTag = '\xff';

// The prompt steps work on text in place, for a caller that runs them on
// the output of a command again and again: a text that a step leaves as it
// is is not copied, and text keeps its capacity.
//
// The first step, for the prompts of one shell, whose prompts begin with
// marker (the fixed marker and the shell's key). A line holding marker is
// a prompt line: it loses the marker, the status and "__", and starts with
// promptTag instead; exitCode becomes the status of the last prompt counted
// and promptCount grows by the prompts that carried a status. Its status counts only once the prompt has fully
// arrived, that is once the separator "$ " that ends every managed prompt
// stands after the "__"; a prompt cut between two chunks counts in the next
// rendering. Text before the marker on its line (output that ended without
// a line feed) becomes a line of its own before the prompt line. Lines
// without marker are left as they are (blank ones are dropped).
void stripShellPromptsInPlace(std::string& text, std::string_view marker, std::string& exitCode, int& promptCount);
// The steps after it take the tagged lines for the prompt lines: blank
// lines go, and so do echoes of the command once a prompt shows it; the
// first prompt that shows the command line shows the command as the user
// gave it; an echo without a prompt gets the last empty prompt; prompts that
// start with a path are coloured, and the last step removes every tag,
// building a changed text in scratch and swapping the two.
void stripInjectedEchoInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void rewritePromptLineInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void prependPromptToCommandInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void colorizePromptsInPlace(std::string& text, std::string& scratch);

}  // namespace textproc
