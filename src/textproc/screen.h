// The virtual screen: raw pseudo-terminal output replayed into the lines a
// terminal would show, with their colours (SGR sequences kept byte for byte
// before the character they precede).
//
// Thread safety: the functions are pure; a screenRenderer belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace textproc {

// The height of the screen output is rendered on unless a caller says
// otherwise: that of the sessions' pseudo-terminals.
inline constexpr int screenRows = 24;

// Renders like processTerminalOutput, keeping its working memory (the cells,
// rows and colour sequences) from one rendering to the next. A caller that
// renders again and again, as a running command does after every chunk of
// its output, then touches no fresh memory after the first rendering.
// Memory that only an unusual text needed is given back when the next
// whole rendering starts.
//
// A text that has only grown since the previous rendering is replayed from
// where that rendering stopped (renderGrown): the cost follows the new
// bytes, wherever the text was cut before them (inside a UTF-8 character
// or an escape sequence too), and the result is the whole rendering's,
// byte for byte.
class screenRenderer {
 public:
  screenRenderer();
  ~screenRenderer();
  screenRenderer(screenRenderer&&) noexcept;
  screenRenderer& operator=(screenRenderer&&) noexcept;

  // Replaces out with the rendering of text on an empty screen of rows by
  // cols (out's capacity is reused).
  void render(std::string_view text, int cols, std::string& out, int rows = screenRows);
  // The same for a text that begins with the whole text of the previous
  // call, byte for byte (a buffer that has only been appended to): only the
  // bytes after it are replayed. Without a previous call, with another
  // size or a shorter text, renders text whole.
  void renderGrown(std::string_view text, int cols, std::string& out, int rows = screenRows);
  // The same for a text that is the text of the previous call without its
  // first cut bytes, with more appended (a buffer that keeps only its
  // newest bytes): the rows from the first line start in text on are those
  // the screen renders anyway, and the rows before it are rendered on their
  // own. When the output between them could reach above its line (cursor
  // movement up or to a position, erasing the display, and the like),
  // renders text whole.
  void renderSlid(std::string_view text, std::size_t cut, int cols, std::string& out, int rows = screenRows);

 private:
  class virtualScreen;
  void restart(std::string_view text, std::size_t from);
  bool showFrom(std::string_view text, virtualScreen& screen, std::size_t first, std::string& out,
                std::size_t frontCells = 0, std::size_t rowCells = 0, bool rowsOnly = false);

  // Positions count the bytes of the whole output that the texts are cut from.
  std::unique_ptr<virtualScreen> screen_;  // the output from base_ replayed up to replayed_
  std::unique_ptr<virtualScreen> tail_;    // a screen with the undecided rest of the text
  std::unique_ptr<virtualScreen> front_;   // the text before its first line start
  std::uint64_t base_ = 0;
  std::uint64_t origin_ = 0;  // where the text starts
  std::uint64_t replayed_ = 0;
  std::uint64_t seen_ = 0;  // where the previous text ended
  int cols_ = 0;
  int rows_ = 0;
};

// Renders text on an empty screen of rows by cols, as a terminal of that
// size shows it with all its scrollback: the lines are joined with "\n",
// without a final line feed; blank lines are dropped. cols < 1 turns
// wrapping off; rows is taken within 1 to 1024. The result is valid UTF-8
// whatever the input, and no longer than what the text printed and
// scrolled: cursor movements stop at the screen's edges, and without
// wrapping the blanks they leave before a character are bounded (see
// screen_state.h).
std::string processTerminalOutput(std::string_view text, int cols, int rows = screenRows);

}  // namespace textproc
