/*
 * Splits processed output into lines and cuts a list of lines to a token budget, where a line's
 * estimate is its count of words. The vector overload of splitOutputLines refills a caller's list,
 * and truncateLines copies out the span that linesWithinBudget picks. linesWithinBudget sums
 * estimateTokens over the lines from one end until the sum passes the budget.
 */
#include "textproc/lines.h"

#include "textproc/split.h"
#include "unicode/unicode.h"

namespace textproc {

std::vector<std::string> splitOutputLines(std::string_view text) {
  std::vector<std::string> lines;
  splitOutputLines(text, lines);
  return lines;
}

void splitOutputLines(std::string_view text, std::vector<std::string>& lines) {
  std::size_t n = 0;
  if (!text.empty()) {
    for (const auto line : detail::lineRange(text)) {
      if (n < lines.size())
        lines[n].assign(line);
      else
        lines.emplace_back(line);
      ++n;
    }
  }
  // Drops the strings left over from a longer earlier fill; for empty text n stays 0, so the list
  // ends up empty.
  lines.resize(n);
}

// The code points are counted only for a line without words, which is rare.
std::int64_t estimateTokens(std::string_view line) {
  std::int64_t words = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    bool space = false;
    if (b < 0x80) {
      space = b == ' ' || (b >= 0x09 && b <= 0x0d);
      ++i;
    } else {
      const auto d = unicode::decodeRune(line, i);
      space = unicode::isSpace(d.rune);
      i += d.width;
    }
    // A word is counted where a non-space byte or character follows a space or the start of the
    // line.
    words += !space && !inWord;
    inWord = !space;
  }
  if (words > 0) return words;
  // Only an empty or all-space line gets here: six spaces give (6+3)/4 = 2, and an empty line
  // gives 0.
  return (static_cast<std::int64_t>(unicode::runeCount(line)) + 3) / 4;
}

std::vector<std::string> truncateLines(const std::vector<std::string>& lines, std::int32_t maxToken,
                                       std::string_view truncateFrom) {
  const auto kept = linesWithinBudget(lines, maxToken, truncateFrom);
  return {kept.begin(), kept.end()};
}

std::span<const std::string> linesWithinBudget(std::span<const std::string> lines, std::int32_t maxToken,
                                               std::string_view truncateFrom) {
  if (maxToken <= 0) return lines;
  const bool fromFront = unicode::toLower(truncateFrom) == "front";
  std::int64_t total = 0;
  std::size_t kept = 0;  // lines walked before the one that overflows the budget
  for (; kept < lines.size(); ++kept) {
    const auto& line = fromFront ? lines[lines.size() - 1 - kept] : lines[kept];
    total += estimateTokens(line);
    // The line that overflows is not kept: with a budget of 5 and estimates 3, 2, 1, the walk
    // stops at kept = 2. A first line over the budget keeps none.
    if (total > maxToken) break;
  }
  return fromFront ? lines.last(kept) : lines.first(kept);
}

}  // namespace textproc
