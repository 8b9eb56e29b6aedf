#include "textproc/lines.h"

#include "textproc/split.h"
#include "textproc/unicode.h"

namespace textproc {

std::vector<std::string> splitOutputLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (const auto line : detail::splitLines(text)) lines.emplace_back(line);
  return lines;
}

std::int64_t estimateTokens(std::string_view line) {
  std::int64_t words = 0;
  std::int64_t runes = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++runes) {
    const auto d = decodeRune(line, i);
    const bool space = isSpace(d.rune);
    if (!space && !inWord) ++words;
    inWord = !space;
    i += d.width;
  }
  return words > 0 ? words : (runes + 3) / 4;
}

std::vector<std::string> truncateLines(const std::vector<std::string>& lines, std::int32_t maxToken,
                                       std::string_view truncateFrom) {
  if (maxToken <= 0) return lines;
  const bool fromFront = toLower(truncateFrom) == "front";
  std::int64_t total = 0;
  std::size_t kept = 0;  // lines walked before the one that overflows the budget
  for (; kept < lines.size(); ++kept) {
    const auto& line = fromFront ? lines[lines.size() - 1 - kept] : lines[kept];
    total += estimateTokens(line);
    if (total > maxToken) break;
  }
  if (fromFront) return {lines.end() - static_cast<std::ptrdiff_t>(kept), lines.end()};
  return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept)};
}

}  // namespace textproc
