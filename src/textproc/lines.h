// Processed output as a list of lines, and its cut to a token budget.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace textproc {

// "" gives no lines; otherwise the text split at every "\n".
std::vector<std::string> splitOutputLines(std::string_view text);
// The same into lines, whose strings are reused: refilling the same list
// allocates only for lines longer than any it held before at their place.
void splitOutputLines(std::string_view text, std::vector<std::string>& lines);

// The estimate of one line: its words, or ceil(code points / 4) when it has none.
std::int64_t estimateTokens(std::string_view line);

// The lines that fit maxToken (<= 0: no limit), cut at whole lines from the
// back, or from the front when truncateFrom is "front" in any case.
std::vector<std::string> truncateLines(const std::vector<std::string>& lines, std::int32_t maxToken,
                                       std::string_view truncateFrom);
// The lines truncateLines keeps, as the part of lines they are (the cut
// always keeps one end).
std::span<const std::string> linesWithinBudget(std::span<const std::string> lines, std::int32_t maxToken,
                                               std::string_view truncateFrom);

}  // namespace textproc
