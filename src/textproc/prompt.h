// The managed shells' prompt marker line:
//   "__VOREL_PROMPT__" <exit status digits> "__" <directory> "$ " <typed text>
// Recognising it yields exit statuses; the other functions tidy rendered
// output for display. Positions are byte offsets.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textproc {

inline constexpr std::string_view promptMarker = "__VOREL_PROMPT__";

struct promptScan {
  std::string text;      // the text with the markers removed
  std::string exitCode;  // status of the last counted prompt
  int promptCount = 0;   // prompts that carried a status
};

promptScan stripPromptFromText(std::string_view text, std::string exitCode, int promptCount);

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
std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand);
std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand);
std::string prependPromptToCommand(std::string_view text, std::string_view command,
                                   std::string_view actualCommand);
std::string colorizePrompts(std::string_view text);
bool looksLikePromptPath(std::string_view s);

// The same operations on text in place, for a caller that runs them on the
// output of a command again and again: a text that an operation leaves as
// it is is not copied, and text keeps its capacity. colorizePromptsInPlace
// builds a changed text in scratch and swaps the two.
void stripPromptInPlace(std::string& text, std::string& exitCode, int& promptCount);
void stripInjectedEchoInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void rewritePromptLineInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void prependPromptToCommandInPlace(std::string& text, std::string_view command, std::string_view actualCommand);
void colorizePromptsInPlace(std::string& text, std::string& scratch);

}  // namespace textproc
