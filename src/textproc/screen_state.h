// The virtual screen: the state that raw output is replayed on, and what
// each piece of the output does to it (screen_dispatch.cpp), its cells
// (screen_cells.h) and their rendering as lines (screen_render.cpp). The
// incremental controller, screenRenderer (screen.h), drives it.
//
// Model. The screen is a list of rows of cells, growing downwards without a
// height and never scrolling; each cell holds a code point and the SGR
// sequences that came after the previously printed character and before it.
// Full-screen erases move the rendered screen into a scrollback of at most
// the last 2000 lines.
//
// Pending wrap. Writing the last column leaves the cursor just past it with
// a wrap pending, as a terminal does: the wrap comes with the next printed
// character, and a carriage return, line feed or cursor movement before
// that cancels it. Moving up, down or forward (CSI A, B, C), or to a saved
// position, first steps back onto the column written last, where a
// terminal's cursor stands; moving back (BS, CSI D) counts from just past it.
//
// Bounds. A cursor movement takes the cursor no further than row 9999 or one
// row past the last row, and no further than column 9999 or the end of the
// row it is on, whichever is further. Even so, eight bytes such as
// ESC[9999Cx make ten thousand cells, so the blanks that fill the gap between
// the end of a row and the cursor are inserted only while the screen holds
// fewer than 16M cells; past that a character lands right after the last
// cell of its row. Real output comes nowhere near either bound and renders
// exactly, while no input can make the renderer exhaust memory. Inserting and
// deleting lines moves at most the 1024 rows from the cursor down (a
// terminal's whole screen); rows pushed below them are dropped. All count
// arithmetic saturates. A screen keeps for the next rendering at most 8 MiB
// of touched cells and a few MiB of rows and strings; what an unusual text
// needed beyond that is freed by trim().
//
// Thread safety: a screen belongs to its screenRenderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textproc/screen.h"
#include "textproc/screen_cells.h"

namespace textproc {

inline constexpr std::size_t maxMovementRow = 9999;
inline constexpr std::size_t maxMovementCol = 9999;
inline constexpr std::size_t maxPaddedScreenCells = std::size_t{1} << 24;
// The widest gap of blanks before a character that leaves the rows below
// unaffected by the rows above (see lineStart).
inline constexpr std::size_t maxLocalGap = 64;

// A line start: the position in the output (counted from the start of the
// whole output, not of the text at hand) right after a line feed that left
// the cursor at the start of an empty last row, at the end of the cells;
// row is that row, cells the cells then in use, sgr the SGR sequences then
// pending (a span of the screen's pool, which only grows until a reset).
// From such a point on, output that only prints, moves within the cursor's
// row and feeds lines (a "local" stretch) renders the same rows on this
// screen as on an empty one: its rows do not depend on the rows above. A
// sequence that may look above the cursor row or depends on the screen as a
// whole (vertical movement, erasing the display, inserting lines, restoring
// the cursor, a wide gap of blanks) forgets every earlier line start.
struct lineStart {
  std::uint64_t pos = 0;
  std::size_t row = 0;
  std::size_t cells = 0;
  span sgr;
};

class screenRenderer::virtualScreen {
 public:
  // An empty screen for a text of textSize bytes whose first byte is at
  // position start of the output; the memory of the previous rendering is
  // kept.
  void reset(std::size_t textSize, int width, std::uint64_t start);
  // The state of other, in memory of this screen's own (its line starts
  // left out).
  void copyFrom(const virtualScreen& other);
  // Replays text from `from` on and returns where it stopped: the end of
  // the text, or, unless atEnd, the start of a sequence that the end of the
  // text leaves undecided. text[0] is at position origin of the output.
  std::size_t replay(std::string_view text, std::size_t from, bool atEnd, std::uint64_t origin);
  void result(std::string& out);
  // Appends the rows from first on to out (as result() gives them, after
  // out's own lines).
  void appendRowsFrom(std::size_t first, std::string& out);
  // Lets go of memory that only an unusual text needed.
  void trim();

  // The first line start at or after pos, forgetting those before it; null
  // when there is none.
  const lineStart* lineStartFrom(std::uint64_t pos);
  // Whether the screen stands at a line start.
  bool atLineStart() const;
  // The SGR sequences pending now, and at a line start of this screen.
  std::string_view pendingSGR() const { return sgrText(currentSGR); }
  std::string_view sgrText(span s) const { return std::string_view(sgrPool).substr(s.off, s.len); }
  std::size_t cellsInUse() const { return arena.size(); }
  // Counts the times line starts were forgotten: a copy that replays more
  // tells by it whether its rows still follow a line start.
  std::uint64_t forgotten() const { return forgets; }

 private:
  struct consumer;  // the pieces of the text applied (screen_dispatch.cpp)

  // Line starts.
  void noteLineStart(std::uint64_t pos) {
    if (atLineStart()) lineStarts.push_back({pos, cursorRow, arena.size(), currentSGR});
  }
  void forgetLineStarts() {
    lineStarts.clear();
    firstLineStart = 0;
    ++forgets;
  }

  // Printing and the cells it writes (screen_state.cpp).
  void printRun(std::string_view run);
  void print(char32_t ch);
  void lineFeed();
  void limitPadding();
  screenCell* cellsAt(std::size_t col, std::size_t count);
  void blankBefore(screenRow& row, std::size_t col);
  static void cutRow(screenRow& row, std::size_t len) {
    row.len = std::min(row.len, len);
    if (row.len == 0) row.plain = true;
  }
  void ensureRow(std::size_t r) {
    if (r < rows.size()) return;
    if (r == rows.size())
      rows.push_back({arena.size(), 0, 0});  // the next row down: by far the most common
    else
      rows.resize(r + 1, screenRow{arena.size(), 0, 0});
  }
  void addSGR(std::string_view seq);
  std::uint32_t takeSGR();

  // What the sequences do (screen_dispatch.cpp).
  void applyEscape(std::string_view seq);
  void applyCSI(std::string_view seq, std::string_view param, char final);
  void eraseInDisplay(std::int64_t n);
  void eraseInLine(std::int64_t n);
  void insertLines(std::uint64_t n);
  void deleteLines(std::uint64_t n);
  void insertCells(std::uint64_t n);
  void deleteCells(std::uint64_t n);
  void saveCursor();
  void restoreCursor();
  // Moving up, down or forward leaves a pending wrap from the column written
  // last; moving back, from where the cursor stands.
  void stepBackFromWrap() {
    if (pendingWrap) --cursorCol;
    pendingWrap = false;
  }
  std::size_t rowLimit() const { return std::max(maxMovementRow, rows.size()); }
  std::size_t colLimit() const {
    return std::max(maxMovementCol, cursorRow < rows.size() ? rows[cursorRow].len : 0);
  }

  // Rendering (screen_render.cpp).
  void refreshShown();
  void renderRows(std::size_t first, std::string& out, std::vector<std::size_t>* lineEnds,
                  std::vector<std::size_t>* rowEnds) const;
  // Row r and the rows below it are to be rendered again.
  void touch(std::size_t r) { cleanRows = std::min(cleanRows, r); }
  char* renderRow(const screenRow& row, char* p) const;
  std::size_t rowBytes(const screenRow& row) const;
  void pushScrollback();

  bool wrap = false;
  std::size_t cols = 0;

  std::vector<screenRow> rows;
  cellArena arena;
  std::size_t cursorRow = 0;
  std::size_t cursorCol = 0;
  bool pendingWrap = false;  // the last column was written: the next character goes to the next row

  struct position {
    std::size_t row = 0;
    std::size_t col = 0;
  };
  position saved;  // ESC 7 and CSI s; home until then

  std::string sgrPool;
  std::vector<span> sgrs;
  span currentSGR;  // the tail of sgrPool, or empty

  // Rendered lines, each ended by "\n", and where each ends (a line may hold
  // a line feed of its own inside an SGR parameter).
  std::string scrollback;
  std::vector<std::size_t> scrollEnds;

  // The rows as last rendered, each retained one ended by "\n", and where
  // the text of each row ends; rows from cleanRows on have changed since.
  std::string shown;
  std::vector<std::size_t> shownEnds;
  std::size_t cleanRows = 0;

  // The line starts since the last sequence that forgot them, from
  // firstLineStart on.
  std::vector<lineStart> lineStarts;
  std::size_t firstLineStart = 0;
  std::uint64_t forgets = 0;
};

}  // namespace textproc
