// The history of a terminal session: one entry per command with its
// processed output lines, read back by the view and interactive requests.
#include <utility>

#include "process/log.h"
#include "terminal/session.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"
#include "textproc/unicode.h"

namespace terminal {

bool isTrailingPrompt(std::string_view line) {
  const auto clean = textproc::stripANSI(line);
  const auto sep = textproc::findPromptSeparator(clean);
  if (sep.pos < 0) return false;
  const auto rest = std::string_view(clean).substr(static_cast<std::size_t>(sep.pos) + sep.sep.size());
  return textproc::trimSpace(rest).empty();
}

void terminalSession::updateCurrentHistory(std::string command, std::vector<std::string> output) {
  setCurrentHistory(std::move(command), std::make_shared<const std::vector<std::string>>(std::move(output)));
}

void terminalSession::setCurrentHistory(std::string command, std::shared_ptr<const std::vector<std::string>> lines) {
  std::lock_guard lock(mu_);
  if (!history_.empty() && history_.back().command == command) {
    historyLineCount_ -= history_.back().output->size();
    historyLineCount_ += lines->size();
    history_.back().output = std::move(lines);
    return;
  }
  historyLineCount_ += lines->size();
  history_.push_back({std::move(command), std::move(lines)});
  if (history_.size() > maxTerminalHistory) {
    historyLineCount_ -= history_.front().output->size();
    history_.pop_front();
  }
}

std::size_t terminalSession::currentOutputLen() const {
  std::lock_guard lock(mu_);
  return historyLineCount_;
}

std::vector<std::string> terminalSession::historyLines(bool full, std::int32_t maxToken,
                                                       std::string_view truncateFrom) const {
  std::vector<std::shared_ptr<const std::vector<std::string>>> outputs;
  {
    std::lock_guard lock(mu_);
    if (!full) {
      if (history_.empty()) return {};
      outputs.push_back(history_.back().output);
    } else {
      outputs.reserve(history_.size());
      for (const auto& entry : history_) outputs.push_back(entry.output);
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& out = *outputs[i];
    auto end = out.end();
    // Each command's output ends with the prompt that the next one repeats
    // at its start.
    if (full && i + 1 < outputs.size() && !out.empty() && isTrailingPrompt(out.back())) --end;
    lines.insert(lines.end(), out.begin(), end);
  }
  return textproc::truncateLines(lines, maxToken, truncateFrom);
}

void terminalSession::view(bool full, const terminal::v1::Request* req, const sendFunc& send) {
  touch();
  terminal::v1::Response resp;
  resp.set_type("history");
  resp.set_terminal(name_);
  if (req != nullptr) resp.set_action_id(req->action_id());
  for (auto& line : historyLines(full, req ? req->max_token() : 0, req ? req->truncate_from() : ""))
    resp.add_output(std::move(line));
  resp.set_terminal_status(isRunning() ? "running" : "idle");
  if (send) (void)send(resp);
}

}  // namespace terminal
