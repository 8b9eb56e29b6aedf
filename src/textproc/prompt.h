// The managed shells' prompt marker line:
//   "__VOREL_PROMPT__" <exit status digits> "__" <directory> "$ " <typed text>
// Recognising it yields exit statuses; the other functions tidy rendered
// output for display. Positions are byte offsets.
//
// A running command's output goes through the shell-prompt variants at the
// bottom: there a prompt line is a line in which the shell printed its own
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
#include <vector>

namespace textproc {

inline constexpr std::string_view promptMarker = "__VOREL_PROMPT__";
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

// The prompt steps work on text in place, for a caller that runs them on
// the output of a command again and again: a text that a step leaves as it
// is is not copied, and text keeps its capacity. colorizePromptsInPlace
// builds a changed text in scratch and swaps the two.
void stripPromptInPlace(std::string& text, std::string& exitCode, int& promptCount);
void stripInjectedEchoInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void rewritePromptLineInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void prependPromptToCommandInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void colorizePromptsInPlace(std::string& text, std::string& scratch);

// Which lines the prompt steps take for prompt lines: any line with a
// separator (the functions above), or only the lines that
// stripShellPromptsInPlace tagged.
enum class promptLines { anyLine, tagged };

// Starts a line that the shell printed its prompt in, from
// stripShellPromptsInPlace until colorizePromptsInPlace in tagged mode
// removes it. Rendered text is valid UTF-8, which this byte never is, so no
// output of a program can hold it.
inline constexpr char promptTag = '\xff';

// stripPromptInPlace for the prompts of one shell, whose prompts begin with
// marker (the fixed marker and the shell's key). A line holding marker is
// a prompt line: it loses the marker, status and "__" like above and starts
// with promptTag instead. Its status counts only once the prompt has fully
// arrived, that is once the separator "$ " that ends every managed prompt
// stands after the "__"; a prompt cut between two chunks counts in the next
// rendering. Text before the marker on its line (output that ended without
// a line feed) becomes a line of its own before the prompt line. Lines
// without marker are left as they are (blank ones are dropped).
void stripShellPromptsInPlace(std::string& text, std::string_view marker, std::string& exitCode, int& promptCount);
// The in-place steps with a choice of prompt lines; in tagged mode the
// first line of prependPromptToCommandInPlace is a prompt line when tagged,
// and colorizePromptsInPlace removes every tag.
void stripInjectedEchoInPlace(std::string& text, std::string_view command, std::string_view actualCommand,
                              promptLines which);
void rewritePromptLineInPlace(std::string& text, std::string_view command, std::string_view actualCommand,
                              promptLines which);
void prependPromptToCommandInPlace(std::string& text, std::string_view command, std::string_view actualCommand,
                                   promptLines which);
void colorizePromptsInPlace(std::string& text, std::string& scratch, promptLines which);

// A running command's rendering as the lines the bridge gets, in one walk
// over it: the same lines as stripShellPromptsInPlace, then in tagged mode
// stripInjectedEchoInPlace, rewritePromptLineInPlace,
// prependPromptToCommandInPlace and colorizePromptsInPlace, the text made
// valid UTF-8 and split by splitOutputLines, without the text being
// rewritten or copied on the way. lines' strings are reused (refilling the
// same list allocates only for lines longer than it held at their place).
// exitCode and promptCount as stripShellPromptsInPlace sets them.
void shellPromptLines(std::string_view rendered, std::string_view marker, std::string_view command,
                      std::string_view actualCommand, std::vector<std::string>& lines, std::string& exitCode,
                      int& promptCount);

}  // namespace textproc
