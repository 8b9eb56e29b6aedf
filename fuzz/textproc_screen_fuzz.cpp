// The renderer and the escape filters on arbitrary bytes. The first byte
// picks the screen width (wrapping off, narrow, or the width sessions use)
// and height (the sessions' or a few rows, which scroll often).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "textproc/filters.h"
#include "textproc/screen.h"
#include "unicode/unicode.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int widthFrom(std::uint8_t b) {
  if (b < 16) return -static_cast<int>(b);  // wrapping off
  if (b < 128) return b % 16 + 1;
  return 500;
}

int heightFrom(std::uint8_t b) {
  constexpr int heights[] = {24, 1, 3, 7};
  return heights[(b >> 5) & 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int cols = widthFrom(data[0]);
  const int rows = heightFrom(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string rendered = textproc::processTerminalOutput(text, cols, rows);
  // The output goes into protobuf strings: it must be UTF-8 whatever came in.
  check(unicode::isValidUTF8(rendered));
  check(rendered.empty() || (rendered.front() != '\n' && rendered.back() != '\n'));
  check(!text.empty() || rendered.empty());

  // A renderer kept from input to input, as a running command keeps one
  // from chunk to chunk, renders as a fresh one does.
  static textproc::screenRenderer reused;
  static std::string again;
  reused.render(text, cols, again, rows);
  check(again == rendered);

  // The same text arriving in pieces, as a run renders it after every read:
  // cut where the input's last byte says, inside sequences or not.
  static textproc::screenRenderer growing;
  const std::size_t step = text.size() / 3 + 1 + (text.empty() ? 0 : static_cast<unsigned char>(text.back()) % 7);
  growing.render(text.substr(0, std::min(step, text.size())), cols, again, rows);
  for (std::size_t end = step; end < text.size(); end += step)
    growing.renderGrown(text.substr(0, end), cols, again, rows);
  growing.renderGrown(text, cols, again, rows);
  check(again == rendered);

  // A buffer that keeps only its newest bytes: each step drops as many
  // bytes at the front as it adds, and every rendering is the whole one of
  // what is kept. The window, from the second-to-last byte, may be smaller
  // than a step, so that a cut takes more than the whole previous text.
  static textproc::screenRenderer sliding;
  const unsigned divisor = text.size() < 2 ? 2 : 2 + static_cast<unsigned char>(text[text.size() - 2]) % 8;
  const std::size_t window = text.size() / divisor + 1;
  sliding.render(text.substr(0, std::min(window, text.size())), cols, again, rows);
  for (std::size_t end = window + step, start = 0; end < text.size() + step; end += step) {
    const std::size_t stop = std::min(end, text.size());
    const std::size_t from = stop > window ? stop - window : 0;
    const auto kept = text.substr(from, stop - from);
    sliding.renderSlid(kept, from - start, cols, again, rows);
    start = from;
    check(again == textproc::processTerminalOutput(kept, cols, rows));
  }

  const std::string filtered = textproc::filterTerminalOutput(text);
  check(filtered.size() <= text.size());
  static std::string scratch;
  check(textproc::filterTerminalOutput(text, scratch) == filtered);
  const std::string stripped = textproc::stripANSI(text);
  check(stripped.size() <= text.size());
  check(unicode::isValidUTF8(textproc::processTerminalOutput(filtered, cols, rows)));
  return 0;
}
