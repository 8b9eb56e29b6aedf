// The virtual screen: the state that raw output is replayed on, and what
// each piece of the output does to it (screen_dispatch.cpp), its rows
// (screen_rows.cpp), its cells (screen_cells.h) and their rendering as lines
// (screen_render.cpp). The incremental controller, screenRenderer
// (screen.h), drives it.
//
// Model. The screen is a terminal's: `height` rows of cells under the rows
// that scrolled off its top (the history), and a second screen, the
// alternate one, with no history. Each cell holds a code point and the SGR
// sequences that came after the previously printed character and before it.
// The rendering is the whole history and screen, as lines: output that only
// grows shows every line it printed. Rows are created when the cursor or a
// scroll reaches them; a row without cells gives no line.
// - Lines scroll into the history only by a line feed (or index, or a
//   wrap) at the bottom of the scroll region and by scrolling up (CSI S):
//   cursor movements stop at the screen's edges, so the rows never
//   outnumber what scrolled plus the screen's height. Like tmux, the
//   normal screen keeps every row that leaves the top of a scroll region,
//   the region's top being the screen's or not; rows that a CSI S scrolls
//   off without cells are not kept (they would show nothing).
// - A scroll region (CSI t;b r) confines scrolling, inserting and deleting
//   lines, and cursor movement up and down from inside it.
// - While the alternate screen is in use (CSI ? 1049 h, 1047 or 47), the
//   rendering shows the history of the normal screen and the alternate
//   screen, as a terminal's scrollback does. Leaving it shows the normal
//   screen as it was, with what comes after: the program's drawing is gone.
//   1049 saves the cursor on the way in and restores it on the way out.
// - Erasing the whole display (CSI 2 J, 3 J) moves the normal screen with
//   its history into a scrollback of rendered lines, of which the last 2000
//   are shown, and homes the cursor; on the alternate screen it erases it.
//
// Pending wrap. Writing the last column leaves the cursor just past it with
// a wrap pending, as a terminal does: the wrap comes with the next printed
// character, and a carriage return, line feed or cursor movement before
// that cancels it. Moving up, down or forward (CSI A, B, C), or to a saved
// position, first steps back onto the column written last, where a
// terminal's cursor stands; moving back (BS, CSI D) counts from just past it.
// Like tmux, index, reverse index, CSI d, inserting or deleting lines,
// scrolling and switching screens leave it pending.
//
// Bounds. The cursor stays on the screen: within its rows, and within its
// columns when they wrap. Without wrapping (a width below 1) a movement
// takes the cursor no further than column 9999 or the end of the row it is
// on, whichever is further, and eight bytes such as ESC[9999Cx make ten
// thousand cells, so the blanks that fill the gap between the end of a row
// and the cursor are inserted only while the screen holds fewer than 16M
// cells; past that a character lands right after the last cell of its row.
// All count arithmetic saturates. A screen keeps for the next rendering at
// most 8 MiB of touched cells and a few MiB of rows and strings; what an
// unusual text needed beyond that is freed by trim().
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

inline constexpr std::size_t maxMovementCol = 9999;
inline constexpr std::size_t maxScreenRows = 1024;
inline constexpr std::size_t maxPaddedScreenCells = std::size_t{1} << 24;
// The widest gap of blanks before a character that leaves the rows below
// unaffected by the rows above (see lineStart).
inline constexpr std::size_t maxLocalGap = 64;

// A line start: the position in the output (counted from the start of the
// whole output, not of the text at hand) right after a line feed that left
// the cursor at the start of an empty last row of the normal screen, at the
// end of the cells, with no scroll region;
// row is that row, cells the cells then in use, sgr the SGR sequences then
// pending (a span of the screen's pool, which only grows until a reset).
// From such a point on, output that only prints, moves within the cursor's
// row and feeds lines (a "local" stretch) renders the same rows on this
// screen as on an empty one: its rows do not depend on the rows above. A
// sequence that may look above the cursor row or depends on the screen as a
// whole (vertical movement, erasing the display, inserting lines, restoring
// the cursor, a wide gap of blanks, scroll regions, switching screens)
// forgets every earlier line start. Scrolling at the bottom of the screen
// does not: it only moves the screen's top down the rows.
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
  void reset(std::size_t textSize, int width, int height, std::uint64_t start);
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
  // Lets go of the rendering of the history rows before row, which only
  // whole renderings (result) show: the screen then shows only rows from
  // row on until it is reset, or until it erases the display (which
  // forgets its line starts, so no text is rendered from a row of it).
  void forgetShownBefore(std::size_t row);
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
  std::size_t cellsInUse() const { return arena.used(); }
  // Counts the times line starts were forgotten: a copy that replays more
  // tells by it whether its rows still follow a line start.
  std::uint64_t forgotten() const { return forgets; }

 private:
  struct consumer;  // the pieces of the text applied (screen_dispatch.cpp)

  // Line starts.
  // Line starts are noted ever more sparsely as the screen grows: one in a
  // 64th of the output replayed so far. A text then finds its first one at
  // most that far in (a 32nd of a text for a screen that holds two texts'
  // worth) and renders the rows before it on their own, while the list
  // stays a few thousand entries long instead of one per line.
  void noteLineStart(std::uint64_t pos) {
    if (!lineStarts.empty() && 64 * (pos - lineStarts.back().pos) < pos - startPos) return;
    if (atLineStart()) lineStarts.push_back({pos, cursorRow, arena.used(), currentSGR});
  }
  void forgetLineStarts() {
    lineStarts.clear();
    firstLineStart = 0;
    ++forgets;
  }

  // Printing and the cells it writes (screen_state.cpp).
  void printRun(std::string_view run);
  void print(char32_t ch);
  // A line feed also returns to the first column.
  void lineFeed() {
    index();
    cursorCol = 0;
    pendingWrap = false;
  }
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
  void applyModes(std::string_view param, bool set);
  void moveUpOrDown(std::int64_t n, bool up);
  void setScrollRegion(std::string_view param);
  void eraseInDisplay(std::int64_t n);
  void eraseInLine(std::int64_t n);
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
  // The last column the cursor may move to.
  std::size_t colLimit() const {
    if (wrap) return cols - 1;
    return std::max(maxMovementCol, cursorRow < rows.size() ? rows[cursorRow].len : 0);
  }

  // Rows: scrolling, inserting and deleting lines, the two screens
  // (screen_rows.cpp).
  std::size_t rowOnScreen() const { return cursorRow - top; }  // the cursor's
  bool inRegion() const { return rowOnScreen() >= marginTop && rowOnScreen() <= marginBottom; }
  // Recomputes plainScrolling after the region or the screen in use changed.
  void updatePlainScrolling() { plainScrolling = !onAlternate && marginTop == 0 && marginBottom + 1 == height; }
  // Down a row in the same column; at the bottom of the scroll region the
  // region scrolls up, at the bottom of the screen below it nothing moves.
  void index() {
    const std::size_t row = rowOnScreen();
    if (row == marginBottom) {
      if (plainScrolling) {
        // By far the most common: the top row goes into the history, and a
        // new row comes in at the bottom.
        ++top;
        ++cursorRow;
        historyGrew();
      } else {
        scrollUp(1, true);
      }
    } else if (row + 1 < height) {
      ++cursorRow;
    }
    ensureRow(cursorRow);
  }
  // The history rows are kept as their rendering once this many have
  // gathered: their cells and rows go.
  static constexpr std::size_t historyBatch = 256;
  void historyGrew() {
    if (top - rows.dropped() >= historyBatch) freezeHistory();
  }
  void freezeHistory();
  void compactCells();
  void reverseIndex();
  void scrollUp(std::uint64_t n, bool keepBlank);
  void scrollDown(std::uint64_t n);
  void insertLines(std::uint64_t n);
  void deleteLines(std::uint64_t n);
  void shiftDown(std::size_t first, std::size_t last, std::size_t n);
  void shiftUp(std::size_t first, std::size_t last, std::size_t n);
  void useAlternate(bool on, bool withCursor);
  void swapScreens();
  void emptyRows(std::size_t from);

  // Rendering (screen_render.cpp).
  void refreshShown();
  void renderShownTo(std::size_t end);
  void renderRows(std::size_t first, std::size_t end, std::string& out, std::vector<std::size_t>* lineEnds,
                  std::vector<std::size_t>* rowEnds) const;
  // Row r and the rows below it are to be rendered again.
  void touch(std::size_t r) { cleanRows = std::min(cleanRows, r); }
  char* renderRow(const screenRow& row, char* p) const;
  std::size_t rowBytes(const screenRow& row) const;
  void pushScrollback();

  bool wrap = false;
  std::size_t cols = 0;
  std::size_t height = 0;

  // The rows of the screen in use, under its history: the screen is rows
  // top to top + height - 1, of which those that exist (rows.size() <=
  // top + height). The alternate screen has no history (top 0). History
  // rows before rows.dropped() are only in the rendering (shown), which
  // never renders them again: cleanRows >= rows.dropped().
  rowList rows;
  std::size_t top = 0;
  cellArena arena;            // the cells of both screens
  std::size_t cursorRow = 0;  // in rows
  std::size_t cursorCol = 0;
  bool pendingWrap = false;  // the last column was written: the next character goes to the next row
  // The scroll region, in rows of the screen, both included.
  std::size_t marginTop = 0;
  std::size_t marginBottom = 0;
  // The normal screen is in use and no scroll region is set: a line feed at
  // the bottom moves the screen down the rows, and line starts are noted.
  bool plainScrolling = true;

  // A cursor position on the screen (row 0 is its top row).
  struct position {
    std::size_t row = 0;
    std::size_t col = 0;
  };
  position saved;             // ESC 7 and CSI s; home until then
  position savedByAlternate;  // CSI ? 1049 h
  bool hasSavedByAlternate = false;

  // The screen not in use: the normal one's rows and rendering while the
  // alternate one is in use, otherwise the alternate one's rows, whose
  // cells are used again the next time.
  struct hiddenScreen {
    rowList rows;
    std::size_t top = 0;
    std::string shown;
    std::vector<std::size_t> shownEnds;
    std::size_t shownFrom = 0;
    std::size_t cleanRows = 0;
  };
  hiddenScreen hidden;
  bool onAlternate = false;

  std::string sgrPool;
  std::vector<span> sgrs;
  span currentSGR;  // the tail of sgrPool, or empty

  // Rendered lines, each ended by "\n", and where each ends (a line may hold
  // a line feed of its own inside an SGR parameter).
  std::string scrollback;
  std::vector<std::size_t> scrollEnds;

  // The rows as last rendered from row shownFrom on, each retained one
  // ended by "\n", and where the text of each row ends (shownEnds[0] for
  // row shownFrom); rows from cleanRows on have changed since. cleanRows >=
  // rows.dropped() >= shownFrom.
  std::string shown;
  std::vector<std::size_t> shownEnds;
  std::size_t shownFrom = 0;
  std::size_t cleanRows = 0;
  std::size_t shownRows() const { return shownFrom + shownEnds.size(); }

  // The line starts since the last sequence that forgot them, from
  // firstLineStart on.
  std::vector<lineStart> lineStarts;
  std::size_t firstLineStart = 0;
  std::uint64_t startPos = 0;  // where the screen started, empty
  std::uint64_t forgets = 0;

  std::vector<screenRow*> compactOrder;  // compactCells' working list
};

}  // namespace textproc
