#include "terminal/history.h"

#include <span>
#include <utility>

#include "textproc/filters.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "unicode/unicode.h"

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
  return unicode::trimSpace(rest).empty();
}

void commandHistory::setCurrent(std::string command, std::shared_ptr<const std::vector<std::string>> lines) {
  const std::size_t bytes = linesBytes(*lines);  // outside the lock: it walks every line
  process::lockGuard lock(mu_);
  if (!entries_.empty() && entries_.back().command == command) {
    lineCount_ -= entries_.back().output->size();
    lineCount_ += lines->size();
    bytes_ -= entries_.back().bytes;
    bytes_ += bytes;
    entries_.back().output = std::move(lines);
    entries_.back().bytes = bytes;
  } else {
    lineCount_ += lines->size();
    bytes_ += bytes;
    entries_.push_back({std::move(command), std::move(lines), bytes});
  }
  // The current entry stays whatever its size; older ones go first.
  while (entries_.size() > maxTerminalHistory || (bytes_ > maxHistoryBytes && entries_.size() > 1)) {
    lineCount_ -= entries_.front().output->size();
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
}

std::size_t commandHistory::bytes() const {
  process::lockGuard lock(mu_);
  return bytes_;
}

std::size_t commandHistory::lineCount() const {
  process::lockGuard lock(mu_);
  return lineCount_;
}

std::vector<std::string> commandHistory::lines(bool full, std::int32_t maxToken, std::string_view truncateFrom,
                                               const std::function<void(std::size_t)>& grow) const {
  std::vector<std::shared_ptr<const std::vector<std::string>>> outputs;
  {
    process::lockGuard lock(mu_);
    if (!full) {
      if (entries_.empty()) return {};
      outputs.push_back(entries_.back().output);
    } else {
      outputs.reserve(entries_.size());
      for (const auto& e : entries_) outputs.push_back(e.output);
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
      for (auto it = part.rbegin(); it != part.rend() && lineBytes(*it) <= budget; ++it, ++keep)
        budget -= lineBytes(*it);
      if (keep > 0) {
        --first;
        skip = part.size() - keep;
      }
      break;
    }
    budget -= bytes;
    --first;
  }
  // The lines are copied once and cut in place; the reply they go into
  // holds about as much again.
  if (grow) grow(2 * (maxHistoryBytes - budget));
  std::vector<std::string> lines;
  for (auto i = first; i < parts.size(); ++i) {
    const auto part = i == first ? parts[i].subspan(skip) : parts[i];
    lines.insert(lines.end(), part.begin(), part.end());
  }
  const auto kept = textproc::linesWithinBudget(lines, maxToken, truncateFrom);
  const auto from = static_cast<std::ptrdiff_t>(kept.data() - lines.data());
  lines.erase(lines.begin() + from + static_cast<std::ptrdiff_t>(kept.size()), lines.end());
  lines.erase(lines.begin(), lines.begin() + from);
  return lines;
}

}  // namespace terminal
