/*
 * Keeps the newest raw output of a shell with no command running, and renders it on demand through
 * a fresh execContext, so it goes through the same chain a run's output does. render gives null
 * when every line is a prompt with nothing typed after it.
 */
#include "terminal/idle_screen.h"

#include "terminal/exec_output.h"
#include "terminal/history.h"
#include "textproc/filters.h"
#include "textproc/lines.h"

namespace terminal {

void idleScreen::append(std::string_view bytes) {
  raw_ += bytes;
  if (raw_.size() > maxRawOutputBuffer) raw_.erase(0, raw_.size() - maxRawOutputBuffer);
}

// Rendered afresh each time: an idle shell prints little, and the screen
// then holds no renderer between looks.
std::shared_ptr<const std::vector<std::string>> idleScreen::render(int cols, std::string_view marker) const {
  execContext ctx;
  ctx.cols = cols;
  ctx.promptMarker = std::string(marker);
  auto lines = std::make_shared<std::vector<std::string>>();
  textproc::splitOutputLines(ctx.processRawOutput(raw_), *lines);
  for (const auto& line : *lines)
    if (!isTrailingPrompt(line)) return lines;
  return nullptr;
}

bool endsAtPrompt(std::string_view fromMarker) {
  // A line break after the marker means the shell printed past its prompt.
  if (fromMarker.find_first_of("\r\n") != std::string_view::npos) return false;
  const auto sep = fromMarker.rfind("$ ");
  if (sep == std::string_view::npos) return false;
  return textproc::stripANSI(fromMarker.substr(sep + 2)).empty();
}

}  // namespace terminal
