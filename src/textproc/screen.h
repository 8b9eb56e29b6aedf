// The virtual screen: raw pseudo-terminal output replayed into the lines a
// terminal would show, with their colours (SGR sequences kept byte for byte
// before the character they precede).
//
// Thread safety: the functions are pure; a screenRenderer belongs to one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace textproc {

// Renders like processTerminalOutput, keeping its working memory (the cells,
// rows and colour sequences) from one rendering to the next. A caller that
// renders again and again, as a running command does after every chunk of
// its output, then touches no fresh memory after the first rendering. Every
// rendering starts from an empty screen: the result depends on the text and
// cols alone. Memory that only an unusual text needed is given back after
// that text.
class screenRenderer {
 public:
  screenRenderer();
  ~screenRenderer();
  screenRenderer(screenRenderer&&) noexcept;
  screenRenderer& operator=(screenRenderer&&) noexcept;

  // Replaces out with the rendering of text (out's capacity is reused).
  void render(std::string_view text, int cols, std::string& out);

 private:
  class virtualScreen;
  std::unique_ptr<virtualScreen> screen_;
};

// Renders text on an empty screen; the lines are joined with "\n", without a
// final line feed; blank lines are dropped. cols < 1 turns wrapping off.
// The result is valid UTF-8 whatever the input. Cursor movements, and the
// blanks they leave before a character, are bounded far beyond anything a
// terminal shows, so that no input exhausts memory (see screen.cpp).
std::string processTerminalOutput(std::string_view text, int cols);

// text without OSC sequences (ESC ] ... BEL or ESC ] ... ESC \).
std::string filterTerminalOutput(std::string_view text);
// The same without a copy: text itself when it holds no OSC sequence,
// otherwise the filtered text, built in scratch.
std::string_view filterTerminalOutput(std::string_view text, std::string& scratch);

// s without CSI sequences (ESC [ ... final byte 0x40-0x7E).
std::string stripANSI(std::string_view s);

}  // namespace textproc
