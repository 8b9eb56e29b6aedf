#include "textproc/prompt.h"

#include <array>

namespace textproc {

namespace {

constexpr std::array<std::string_view, 3> separators = {"$ ", "# ", "% "};

}  // namespace

promptSeparator findPromptSeparator(std::string_view line) {
  promptSeparator best;
  for (const auto sep : separators) {
    const auto pos = line.rfind(sep);
    if (pos != std::string_view::npos && static_cast<std::ptrdiff_t>(pos) > best.pos)
      best = {static_cast<std::ptrdiff_t>(pos), sep};
  }
  return best;
}

promptSeparator findFirstPromptSeparator(std::string_view line) {
  promptSeparator best;
  for (const auto sep : separators) {
    const auto pos = line.find(sep);
    if (pos != std::string_view::npos && (best.pos < 0 || static_cast<std::ptrdiff_t>(pos) < best.pos))
      best = {static_cast<std::ptrdiff_t>(pos), sep};
  }
  return best;
}

}  // namespace textproc
