// The history of a terminal session: one entry per command with its
// processed output lines, read back by the view and interactive requests.
#include <span>
#include <utility>

#include "process/log.h"
#include "terminal/session.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"
#include "textproc/unicode.h"

namespace terminal {
namespace {

// What a list of lines costs in memory: its text and a string per line.
std::size_t linesBytes(std::span<const std::string> lines) {
  std::size_t n = 0;
  for (const auto& line : lines) n += lineBytes(line);
  return n;
}

}  // namespace

std::size_t lineBytes(const std::string& line) { return sizeof(std::string) + line.size(); }

bool isTrailingPrompt(std::string_view line) {
  const auto clean = textproc::stripANSI(line);
  const auto sep = textproc::findPromptSeparator(clean);
  if (sep.pos < 0) return false;
  const auto rest = std::string_view(clean).substr(static_cast<std::size_t>(sep.pos) + sep.sep.size());
  return textproc::trimSpace(rest).empty();
}

void terminalSession::setCurrentHistory(std::string command, std::shared_ptr<const std::vector<std::string>> lines) {
  const std::size_t bytes = linesBytes(*lines);  // outside the lock: it walks every line
  std::lock_guard lock(mu_);
  if (!history_.empty() && history_.back().command == command) {
    historyLineCount_ -= history_.back().output->size();
    historyLineCount_ += lines->size();
    historyBytes_ -= history_.back().bytes;
    historyBytes_ += bytes;
    history_.back().output = std::move(lines);
    history_.back().bytes = bytes;
  } else {
    historyLineCount_ += lines->size();
    historyBytes_ += bytes;
    history_.push_back({std::move(command), std::move(lines), bytes});
  }
  // The current entry stays whatever its size; older ones go first.
  while (history_.size() > maxTerminalHistory || (historyBytes_ > maxHistoryBytes && history_.size() > 1)) {
    historyLineCount_ -= history_.front().output->size();
    historyBytes_ -= history_.front().bytes;
    history_.pop_front();
  }
}

std::size_t terminalSession::historyBytes() const {
  std::lock_guard lock(mu_);
  return historyBytes_;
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
  std::vector<std::span<const std::string>> parts;
  parts.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::span<const std::string> out(*outputs[i]);
    // Each command's output ends with the prompt that the next one repeats
    // at its start.
    if (full && i + 1 < outputs.size() && !out.empty() && isTrailingPrompt(out.back())) out = out.first(out.size() - 1);
    parts.push_back(out);
  }
  // The reply holds at most maxHistoryBytes: the newest lines that fit.
  std::size_t budget = maxHistoryBytes;
  auto first = parts.size();
  std::size_t skip = 0;  // lines of parts[first] left out
  while (first > 0) {
    const auto bytes = linesBytes(parts[first - 1]);
    if (bytes > budget) {
      const auto& part = parts[first - 1];
      std::size_t keep = 0;
      for (auto it = part.rbegin(); it != part.rend() && lineBytes(*it) <= budget; ++it, ++keep) budget -= lineBytes(*it);
      if (keep > 0) {
        --first;
        skip = part.size() - keep;
      }
      break;
    }
    budget -= bytes;
    --first;
  }
  std::vector<std::string> lines;
  for (auto i = first; i < parts.size(); ++i) {
    const auto part = i == first ? parts[i].subspan(skip) : parts[i];
    lines.insert(lines.end(), part.begin(), part.end());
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
