// From raw output to what a run sends: the rendering chain, the "update"
// responses and the result text of "finish".
//
// Every chunk renders up to 256 KiB of output again, tens of thousands of
// lines for a command like seq, so each step reuses the memory of the
// previous chunk (fresh pages cost far more than the work on them): the
// renderer keeps its screen, the prompt steps walk the rendering once and
// write its lines straight into a list of the pool, which is shared with
// the history rather than copied, and the update sends the part of it
// within the budget, refilling the strings of the previous update.
#include "terminal/exec_output.h"

#include <utility>

#include "process/mutex.h"
#include "terminal/response.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"
#include "unicode/unicode.h"

namespace terminal {

// The lists given back, shared by the pool and the deleters of the lists
// it handed out, which may run on any thread.
struct linePool::shelf {
  // Between chunks the history and currentLines hold the latest list, so
  // the one before it comes back; a second covers an empty rendering or a
  // reader of the history that let go late.
  static constexpr std::size_t kept = 2;

  process::mutex mu;
  bool open GUARDED_BY(mu) = true;  // false once the pool is gone
  std::vector<std::unique_ptr<std::vector<std::string>>> lists GUARDED_BY(mu);
};

linePool::linePool() : shelf_(std::make_shared<shelf>()) {}

linePool& linePool::operator=(linePool&& other) noexcept {
  if (this != &other) {
    close();
    shelf_ = std::move(other.shelf_);
  }
  return *this;
}

void linePool::close() noexcept {
  if (!shelf_) return;
  std::vector<std::unique_ptr<std::vector<std::string>>> dropped;  // freed after the unlock
  process::lockGuard lock(shelf_->mu);
  shelf_->open = false;
  dropped.swap(shelf_->lists);
}

std::shared_ptr<std::vector<std::string>> linePool::take() {
  if (!shelf_) shelf_ = std::make_shared<shelf>();  // moved from, then used again
  std::unique_ptr<std::vector<std::string>> list;
  {
    process::lockGuard lock(shelf_->mu);
    if (!shelf_->lists.empty()) {
      list = std::move(shelf_->lists.back());
      shelf_->lists.pop_back();
    }
  }
  if (!list) list = std::make_unique<std::vector<std::string>>();
  return {list.release(), [s = shelf_](std::vector<std::string>* released) {
            std::unique_ptr<std::vector<std::string>> back(released);  // freed after the unlock unless kept
            process::lockGuard lock(s->mu);
            if (s->open && s->lists.size() < shelf::kept) s->lists.push_back(std::move(back));
          }};
}

sharedLines execContext::renderLines(std::string_view raw, bool grown, std::size_t cut) {
  renderScreen(raw, grown, cut);
  return screenLines();
}

void execContext::renderScreen(std::string_view raw, bool grown, std::size_t cut) {
  // The renderer consumes operating-system commands as filterTerminalOutput
  // removes them, so it takes the raw output itself, which grows from chunk
  // to chunk and, past the buffer's limit, loses bytes at its front.
  if (grown)
    scratch.renderer.renderSlid(raw, cut, cols, scratch.processed);
  else
    scratch.renderer.render(raw, cols, scratch.processed);
}

sharedLines execContext::screenLines() {
  // Counted over this rendering alone: every chunk renders everything again.
  exitCode.clear();
  promptCount = 0;
  // The prompt steps, the check that the lines are UTF-8 (they leave as
  // protobuf strings) and the split, in one walk over the rendering; only
  // the lines the shell printed its own prompt in are taken for prompts.
  auto lines = scratch.lists.take();
  textproc::shellPromptLines(scratch.processed, promptMarker, command, actualCommand, *lines, exitCode, promptCount);
  return lines;
}

const std::string& execContext::processRawOutput(std::string_view raw, bool grown, std::size_t cut) {
  const auto lines = renderLines(raw, grown, cut);
  std::string& text = scratch.spare;
  text.clear();
  for (const auto& line : *lines) {
    if (&line != &lines->front()) text += '\n';
    text += line;
  }
  return text;
}

sharedLines execContext::splitLines(std::string_view processed) {
  auto lines = scratch.lists.take();
  textproc::splitOutputLines(processed, *lines);
  return lines;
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
  resp.set_type(std::string(typeUpdate));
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
  result += exitCodePrefix;
  result += exitCode;
  return result;
}

std::string buildFullCommand(std::string_view actualCommand) {
  std::string full(actualCommand);
  full += '\n';
  return full;
}

}  // namespace terminal
