// Processed output as a list of lines, and its cut to a token budget.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace textproc {

// "" gives no lines; otherwise the text split at every "\n".
std::vector<std::string> splitOutputLines(std::string_view text);

// The estimate of one line: its words, or ceil(code points / 4) when it has none.
std::int64_t estimateTokens(std::string_view line);

// The lines that fit maxToken (<= 0: no limit), cut at whole lines from the
// back, or from the front when truncateFrom is "front" in any case.
std::vector<std::string> truncateLines(const std::vector<std::string>& lines, std::int32_t maxToken,
                                       std::string_view truncateFrom);

}  // namespace textproc
