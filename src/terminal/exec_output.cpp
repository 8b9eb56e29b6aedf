// From raw output to what a run sends: the rendering chain, the "update"
// responses and the result text of "finish".
//
// Every chunk renders up to 256 KiB of output again, tens of thousands of
// lines for a command like seq, so each step reuses the memory of the
// previous chunk (fresh pages cost far more than the work on them): the
// renderer keeps its screen, the prompt steps work on one text in place,
// the lines go into a list of the pool that is shared with the history
// rather than copied, and the update sends the part of it within the
// budget, refilling the strings of the previous update.
#include <atomic>
#include <utility>

#include "terminal/exec.h"
#include "terminal/response.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"

namespace terminal {

std::shared_ptr<std::vector<std::string>> linePool::take() {
  // Between chunks the history and currentLines hold the latest list, so
  // the one before it is free again; a third covers an empty rendering (in
  // the history, while currentLines keeps the last one with text) or a
  // reader of the history that still holds an older list.
  constexpr std::size_t kept = 3;
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->use_count() != 1) continue;
    // A reader on another thread may have let go of the list just now:
    // see its last use of the strings before they are written.
    std::atomic_thread_fence(std::memory_order_acquire);
    auto list = *it;
    lists_.erase(it);
    lists_.push_back(list);
    return list;
  }
  if (lists_.size() >= kept) lists_.erase(lists_.begin());
  lists_.push_back(std::make_shared<std::vector<std::string>>());
  return lists_.back();
}

const std::string& execContext::processRawOutput(std::string_view raw) {
  std::string& text = scratch.processed;
  scratch.renderer.render(textproc::filterTerminalOutput(raw, scratch.filtered), cols, text);
  // Counted over this rendering alone: every chunk renders everything again.
  exitCode.clear();
  promptCount = 0;
  textproc::stripPromptInPlace(text, exitCode, promptCount);
  textproc::stripInjectedEchoInPlace(text, command, actualCommand);
  textproc::rewritePromptLineInPlace(text, command, actualCommand);
  textproc::prependPromptToCommandInPlace(text, command, actualCommand);
  textproc::colorizePromptsInPlace(text, scratch.spare);
  return text;
}

sharedLines execContext::splitLines(std::string_view processed) {
  auto lines = scratch.lists.take();
  textproc::splitOutputLines(processed, *lines);
  return lines;
}

void execContext::updateOutput(terminalSession& t, std::string_view processed) {
  if (processed.empty()) return;
  updateOutputLines(t, splitLines(processed));
}

void execContext::updateOutputLines(terminalSession& t, sharedLines lines) {
  currentLines = std::move(lines);
  lastSnapshot = textproc::linesWithinBudget(*currentLines, req.max_token(), req.truncate_from());
  resultSent = sendUpdate(t, req, infoResult, resultSent, lastSnapshot, send, &update);
}

bool sendUpdate(const terminalSession& t, const terminal::v1::Request& req, const std::string& infoResult,
                bool resultSent, std::span<const std::string> lines, const sendFunc& send,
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
