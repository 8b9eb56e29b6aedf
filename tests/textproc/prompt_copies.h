// The prompt steps on copies: each takes a text and returns the tidied
// text, leaving its input alone. The sidecar runs the in-place steps of
// textproc/prompt.h; these let tables of cases, the fuzzer and the
// benchmark's baseline (a fresh text at every step) call them as functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "textproc/prompt.h"

namespace textproc {

inline promptScan stripShellPrompts(std::string_view text, std::string_view marker, std::string exitCode,
                                    int promptCount) {
  promptScan scan{std::string(text), std::move(exitCode), promptCount};
  stripShellPromptsInPlace(scan.text, marker, scan.exitCode, scan.promptCount);
  return scan;
}

inline std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand) {
  std::string out(text);
  stripInjectedEchoInPlace(out, command, actualCommand);
  return out;
}

inline std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand) {
  std::string out(text);
  rewritePromptLineInPlace(out, command, actualCommand);
  return out;
}

inline std::string prependPromptToCommand(std::string_view text, std::string_view command,
                                          std::string_view actualCommand) {
  std::string out(text);
  prependPromptToCommandInPlace(out, command, actualCommand);
  return out;
}

inline std::string colorizePrompts(std::string_view text) {
  std::string out(text);
  std::string scratch;
  colorizePromptsInPlace(out, scratch);
  return out;
}

}  // namespace textproc
