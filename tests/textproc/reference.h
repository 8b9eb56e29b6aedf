// Plain forms of the rendering chain, written for clarity rather than speed:
// the screen as rows of cells with their own strings, and the prompt steps
// on lists of lines joined again after each step. The differential tests
// hold the library's fast forms to them.
//
// The screen here has no bound on the blanks before a character without
// wrapping: feed it only texts with small counts.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "textproc/prompt.h"

namespace textproc::reference {

std::string processTerminalOutput(std::string_view text, int cols, int rows = 24);

// The prompt steps for the prompts of one shell, whose prompt lines hold
// marker: they are tagged with promptTag, and the steps after take them
// alone for prompts.
promptScan stripShellPrompts(std::string_view text, std::string_view marker, std::string exitCode, int promptCount);
std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand);
std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand);
std::string prependPromptToCommand(std::string_view text, std::string_view command, std::string_view actualCommand);
std::string colorizePrompts(std::string_view text);

}  // namespace textproc::reference
