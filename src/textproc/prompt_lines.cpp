// The prompt steps of a running command's rendering, done on its lines in
// one walk over the text (see shellPromptLines in prompt.h).
//
// The walk does what stripShellPromptsInPlace does, line by line, straight
// into the list: a line without the marker (nearly all of them) is checked
// for UTF-8, looked at once for what stripInjectedEchoInPlace would drop,
// and copied into its string of the list; a prompt line is built there,
// starting with its tag. The other steps then touch only the few lines they
// can change: the lines the echo step drops (known by then), the prompt
// lines (whose places the walk keeps) and the first line. So the text is
// read once and every line written once, where the chain of text steps
// rewrote the text in place several times, copied it for the colours and
// split it at the end.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textproc/prompt.h"
#include "textproc/prompt_text.h"
#include "textproc/split.h"
#include "unicode/unicode.h"

namespace textproc {

namespace {

using detail::contains;
using detail::isBlank;
using detail::isEmptyPrompt;
using detail::occurrences;
using detail::trimBlanksAndTabsRight;
using detail::trimmed;
using detail::typedAfter;

void makeValid(std::string& line) {
  if (!unicode::isValidUTF8(line)) line = unicode::toValidUTF8(line);
}

// The list being filled: its strings are reused, n of them in use.
class lineList {
 public:
  explicit lineList(std::vector<std::string>& lines) : lines_(lines) {}
  ~lineList() { lines_.resize(n_); }
  lineList(const lineList&) = delete;
  lineList& operator=(const lineList&) = delete;

  std::string& add() {
    if (n_ == lines_.size()) lines_.emplace_back();
    return lines_[n_++];
  }
  void dropLast() { --n_; }
  std::size_t size() const { return n_; }
  std::string& operator[](std::size_t i) { return lines_[i]; }
  // Keeps the lines whose index is not in dropped (ascending); positions,
  // ascending too, follow their lines, and lose those dropped.
  void remove(const std::vector<std::size_t>& dropped, std::vector<std::size_t>& positions) {
    if (dropped.empty()) return;
    std::size_t w = 0;
    std::size_t d = 0;
    std::size_t p = 0;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < n_; ++r) {
      const bool gone = d < dropped.size() && dropped[d] == r;
      if (gone) ++d;
      if (p < positions.size() && positions[p] == r) {
        if (!gone) positions[kept++] = w;
        ++p;
      }
      if (gone) continue;
      if (w != r) std::swap(lines_[w], lines_[r]);  // the strings keep their capacity
      ++w;
    }
    positions.resize(kept);
    n_ = w;
  }
  // Splits the lines that hold a line feed (a command of several lines
  // shown on a prompt line) at every one of them.
  void splitAtLineFeeds() {
    std::vector<std::string> split;
    for (std::size_t i = 0; i < n_; ++i) {
      if (lines_[i].find('\n') == std::string::npos) {
        split.push_back(std::move(lines_[i]));
        continue;
      }
      for (const auto piece : detail::lineRange(lines_[i])) split.emplace_back(piece);
    }
    n_ = split.size();
    lines_.swap(split);
  }

 private:
  std::vector<std::string>& lines_;
  std::size_t n_ = 0;
};

}  // namespace

void shellPromptLines(std::string_view rendered, std::string_view marker, std::string_view command,
                      std::string_view actualCommand, std::vector<std::string>& lines, std::string& exitCode,
                      int& promptCount) {
  if (rendered.empty()) {
    lines.clear();
    return;
  }
  // A fresh list for a large rendering would otherwise grow by doubling,
  // moving its strings (and faulting in memory it then lets go) each time.
  if (const auto most = static_cast<std::size_t>(std::count(rendered.begin(), rendered.end(), '\n')) + 1;
      most > lines.capacity())
    lines.reserve(most);
  lineList out(lines);
  std::vector<std::size_t> prompts;  // the tagged lines, in order
  std::vector<std::size_t> dropped;  // what the echo step drops whatever else shows
  std::vector<std::size_t> echoes;   // what it drops when a prompt line shows the command
  bool promptShowsCommand = false;
  occurrences markers(rendered, marker);
  occurrences probes(rendered, "Write-Output");  // the probe some hosts type to learn the directory
  // The echo step's look at a finished line.
  const auto look = [&](std::size_t i, bool probe) {
    const auto bare = trimmed(out[i]);
    if (bare.empty() || (probe && contains(out[i], "Get-Location")))
      dropped.push_back(i);
    else if (bare == actualCommand || bare == command)
      echoes.push_back(i);
  };

  for (const auto line : detail::lineRange(rendered)) {
    if (!markers.in(line)) {
      if (isBlank(line)) continue;
      auto& kept = out.add();
      kept.assign(line);
      makeValid(kept);
      look(out.size() - 1, probes.in(line));
      continue;
    }
    // A prompt line: the line before it loses its trailing blanks (unless
    // it is a prompt line too), as stripShellPromptsInPlace does.
    if (out.size() > 0 && (out[out.size() - 1].front() != promptTag)) {
      auto& previous = out[out.size() - 1];
      std::size_t end = previous.size();
      while (end > 1 && (previous[end - 1] == ' ' || previous[end - 1] == '\t')) --end;
      previous.resize(end);
    }
    const auto at = line.find(marker);
    auto prefix = line.substr(0, at);
    if (!prefix.empty() && prefix.back() == cancelCharacter) prefix.remove_suffix(1);
    if (detail::hasVisibleText(prefix)) {
      // Output that ended without a line feed: a line of its own.
      auto& own = out.add();
      own.assign(trimBlanksAndTabsRight(prefix));
      makeValid(own);
      look(out.size() - 1, contains(own, "Write-Output"));
      prefix = {};
    }
    auto& prompt = out.add();
    prompt.assign(1, promptTag);
    prompt.append(prefix);
    const auto rest = line.substr(at + marker.size());
    const auto end = rest.find("__");
    if (end == std::string_view::npos) {
      prompt.append(rest);  // no status part: only the marker goes
    } else {
      const auto statusPart = rest.substr(0, end);
      const auto status = statusPart.substr(0, statusPart.find_first_not_of("0123456789"));
      const auto after = rest.substr(end + 2);
      if (!status.empty() && contains(after, "$ ")) {
        exitCode.assign(status);
        ++promptCount;
      }
      prompt.append(after);
    }
    if (isBlank(std::string_view(prompt).substr(1))) {
      out.dropLast();
      continue;
    }
    look(out.size() - 1, contains(prompt, "Write-Output"));
    promptShowsCommand = promptShowsCommand || looksLikePromptCommand(prompt, command, actualCommand);
    prompts.push_back(out.size() - 1);
  }

  // The echo of the command on a line of its own goes when a prompt line
  // shows the command.
  if (promptShowsCommand && !echoes.empty()) {
    dropped.insert(dropped.end(), echoes.begin(), echoes.end());
    std::sort(dropped.begin(), dropped.end());
  }
  out.remove(dropped, prompts);
  if (out.size() == 0) return;

  if (!command.empty()) {
    // The first prompt line with a command typed after it that looks like
    // ours shows the user's command.
    for (const auto i : prompts) {
      auto& line = out[i];
      const auto sep = findPromptSeparator(line);
      if (sep.pos < 0 || isBlank(typedAfter(line, sep)) || !looksLikePromptCommand(line, command, actualCommand))
        continue;
      line.replace(static_cast<std::size_t>(sep.pos) + sep.sep.size(), std::string::npos, command);
      break;
    }
    // A first line that is the echo of the command alone gets the prompt
    // it was typed at: the last empty prompt after it.
    const auto echoed = unicode::trimSpace(out[0]);
    if (out[0].front() != promptTag && (echoed == command || echoed == actualCommand)) {
      for (auto it = prompts.rbegin(); it != prompts.rend() && *it > 0; ++it) {
        if (!isEmptyPrompt(out[*it])) continue;
        std::string prompted(trimBlanksAndTabsRight(out[*it]));
        prompted.append(" ").append(command);
        out[0] = std::move(prompted);
        prompts.insert(prompts.begin(), 0);
        break;
      }
    }
  }

  // The prompt lines lose their tags and get their colours.
  std::string coloured;
  std::string stripped;
  bool lineFeeds = false;
  for (const auto i : prompts) {
    auto& line = out[i];
    coloured.clear();
    if (detail::appendColouredPrompt(std::string_view(line).substr(1), coloured, stripped))
      line.swap(coloured);
    else
      line.erase(0, 1);
    makeValid(line);
    lineFeeds = lineFeeds || line.find('\n') != std::string::npos;
  }
  if (lineFeeds) out.splitAtLineFeeds();
}

}  // namespace textproc
