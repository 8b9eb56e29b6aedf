// From raw output to what a run sends: the rendering chain, the "update"
// responses and the result text of "finish".
#include <utility>

#include "terminal/exec.h"
#include "terminal/response.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"

namespace terminal {

std::string execContext::processRawOutput(std::string_view raw) {
  const auto rendered = textproc::processTerminalOutput(textproc::filterTerminalOutput(raw), cols);
  // Counted over this rendering alone: every chunk renders everything again.
  auto scan = textproc::stripPromptFromText(rendered, "", 0);
  exitCode = std::move(scan.exitCode);
  promptCount = scan.promptCount;
  auto text = textproc::stripInjectedEcho(scan.text, command, actualCommand);
  text = textproc::rewritePromptLine(text, command, actualCommand);
  text = textproc::prependPromptToCommand(text, command, actualCommand);
  return textproc::colorizePrompts(text);
}

void execContext::updateOutput(terminalSession& t, std::string_view processed) {
  if (processed.empty()) return;
  updateOutputLines(t, textproc::splitOutputLines(processed));
}

void execContext::updateOutputLines(terminalSession& t, std::vector<std::string> lines) {
  currentLines = std::move(lines);
  lastSnapshot = textproc::truncateLines(currentLines, req.max_token(), req.truncate_from());
  resultSent = sendUpdate(t, req, infoResult, resultSent, lastSnapshot, send, &update);
}

bool sendUpdate(const terminalSession& t, const terminal::v1::Request& req, const std::string& infoResult,
                bool resultSent, const std::vector<std::string>& lines, const sendFunc& send,
                terminal::v1::Response* scratch) {
  const bool deliver = !infoResult.empty() && !resultSent;
  terminal::v1::Response own;
  auto& resp = scratch != nullptr ? *scratch : own;
  resp.set_type("update");
  resp.set_terminal(t.name());
  resp.set_action_id(req.action_id());
  resp.set_result(deliver ? infoResult : std::string());
  resp.set_terminal_status(std::string(statusRunning));
  setOutput(resp, lines);
  (void)send(resp);
  return resultSent || deliver;
}

std::string execContext::buildResult() const {
  std::string result = (!infoResult.empty() && !resultSent) ? infoResult : std::string();
  if (exitCode.empty() || exitCode == "0") return result;
  if (!result.empty()) result += '\n';
  result += "exit code ";
  result += exitCode;
  return result;
}

std::string buildFullCommand(std::string_view actualCommand) {
  std::string full(actualCommand);
  full += '\n';
  return full;
}

}  // namespace terminal
