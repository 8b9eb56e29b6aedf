// Internal: the line split every text function of this library shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace textproc::detail {

// s split at every "\n"; "" gives one empty line, "a\n" gives "a" and "".
inline std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The lines joined with "\n".
template <class Lines>
std::string joinLines(const Lines& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += std::string_view(line).size() + 1;
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(std::string_view(line));
  }
  return out;
}

}  // namespace textproc::detail
