// What each piece of the output does to the screen: the screen's side of
// scanTerminalOutput (escape.h), the dispatch of escape and CSI sequences,
// and the cursor movements, erasures and cell edits they apply (the rows'
// own operations are in screen_rows.cpp).
//
// Besides the CSI finals of cursor movement, erasing and SGR, the screen
// applies insert and delete line and character (CSI L, M, @, P), the row
// position (CSI d), the scroll region (CSI r) and scrolling (CSI S, T),
// saves and restores the cursor (ESC 7 and ESC 8, CSI s and CSI u without a
// parameter), moves by ESC D (index), ESC E (next line) and ESC M (reverse
// index), and switches screens (CSI ? 1049, 1047 and 47, h and l).
// Operating-system commands and control strings are consumed whole, as
// filterTerminalOutput removes the former; every other complete sequence is
// consumed, applied or not.
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "textproc/escape.h"
#include "textproc/screen_state.h"

namespace textproc {

namespace {

// s read as a signed 64-bit decimal with an optional sign; anything else,
// or a value out of range, gives def.
std::int64_t parseParam(std::string_view s, std::int64_t def) {
  // from_chars takes a minus sign but no plus.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return def;
  }
  std::int64_t value = 0;
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  return s.empty() || ec != std::errc() || ptr != end ? def : value;
}

// A count of lines or characters to insert or delete: 0 counts as 1, as in
// terminals.
std::uint64_t editCount(std::string_view param) {
  const std::int64_t n = parseParam(param, 1);
  return n < 1 ? 1 : static_cast<std::uint64_t>(n);
}

std::uint64_t magnitude(std::int64_t n) {
  return n >= 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0} - static_cast<std::uint64_t>(n);
}

// pos moved n forward (back when back is set; a negative n reverses the
// direction), not below 0 and, forward, not past hi. A cursor already past hi
// does not move forward.
std::size_t moveBy(std::size_t pos, std::int64_t n, bool back, std::size_t hi) {
  const std::uint64_t mag = magnitude(n);
  if ((n < 0) == back) {
    if (pos >= hi) return pos;
    return mag >= hi - pos ? hi : pos + static_cast<std::size_t>(mag);
  }
  return mag >= pos ? 0 : pos - static_cast<std::size_t>(mag);
}

// The first two parts of a parameter split at ";" (the second empty when
// there is none); further parts are ignored.
std::pair<std::string_view, std::string_view> firstTwo(std::string_view param) {
  const auto semi = param.find(';');
  if (semi == std::string_view::npos) return {param, {}};
  const auto rest = param.substr(semi + 1);
  return {param.substr(0, semi), rest.substr(0, rest.find(';'))};
}

// The zero-based position of a one-based count, 0 for counts below 1.
std::size_t positionOf(std::int64_t n, std::size_t hi) {
  if (n <= 1) return 0;
  const auto target = static_cast<std::uint64_t>(n) - 1;
  return target >= hi ? hi : static_cast<std::size_t>(target);
}

// Whether a CSI sequence with this parameter is the plain form of its final:
// without a private marker (< = > ?) first and without intermediate bytes.
// The other forms are other controls: CSI > 4 ; 2 m (vim's keyboard modes)
// is no SGR, CSI ? r no scroll region.
bool isPlain(std::string_view param) {
  if (!param.empty() && param[0] >= '<' && param[0] <= '?') return false;
  for (const char c : param)
    if (c >= 0x20 && c <= 0x2f) return false;
  return true;
}

}  // namespace

// The screen's side of scanTerminalOutput: what each piece of the text does
// to the screen.
struct screenRenderer::virtualScreen::consumer {
  virtualScreen& screen;
  std::string_view text;
  std::uint64_t origin;  // the position of text in the output

  void print(std::string_view run) { screen.printRun(run); }
  void character(char32_t rune, std::string_view) { screen.print(rune); }
  void control(std::string_view byte) {
    // Line feeds and carriage returns first, tested one by one: most output
    // alternates them with text, and a jump table mispredicts there.
    if (byte[0] == '\n') {
      screen.lineFeed();
      screen.noteLineStart(origin + static_cast<std::size_t>(byte.data() - text.data()) + 1);
      return;
    }
    if (byte[0] == '\r') {
      screen.cursorCol = 0;
      screen.pendingWrap = false;
      return;
    }
    switch (byte[0]) {
      case '\b':
        if (screen.cursorCol > 0) --screen.cursorCol;
        screen.pendingWrap = false;
        break;
      case '\x18':  // CAN and SUB cancel a sequence; on their own they show nothing
      case '\x1a':
        break;
      default:  // other control characters, a lone ESC and DEL are printed
        screen.print(static_cast<unsigned char>(byte[0]));
        break;
    }
  }
  void csi(std::string_view seq, std::string_view param, char final) { screen.applyCSI(seq, param, final); }
  void osc(std::string_view) {}  // consumed, as filterTerminalOutput removes it
  void escape(std::string_view seq) { screen.applyEscape(seq); }
  // The ESC of a sequence cut short is printed, and what follows it is text.
  void cutShort(escapeKind, std::string_view) { screen.print(U'\x1b'); }
};

std::size_t screenRenderer::virtualScreen::replay(std::string_view text, std::size_t from, bool atEnd,
                                                  std::uint64_t origin) {
  consumer sink{*this, text, origin};
  return scanTerminalOutput(text, from, atEnd, sink);
}

// A complete escape sequence other than CSI; those with intermediates
// (character sets and the like) change nothing here.
void screenRenderer::virtualScreen::applyEscape(std::string_view seq) {
  if (seq.size() != 2) return;
  switch (seq[1]) {
    case '7':
      saveCursor();
      break;
    case '8':
      restoreCursor();
      break;
    case 'D':  // index: down in the same column, scrolling at the region's bottom
      forgetLineStarts();
      index();
      break;
    case 'E':  // next line
      lineFeed();
      break;
    case 'M':  // reverse index: up, scrolling at the region's top
      forgetLineStarts();
      reverseIndex();
      break;
    default:
      break;
  }
}

void screenRenderer::virtualScreen::applyCSI(std::string_view seq, std::string_view param, char final) {
  switch (final) {
    case 'A':
    case 'B':
    case 'H':
    case 'f':
    case 'd':
    case 'J':
    case 'L':
    case 'M':
    case 'r':
    case 'S':
    case 'T':
      forgetLineStarts();
      break;
    case '@':  // without wrapping, how far a row grows depends on the whole screen
      if (!wrap) forgetLineStarts();
      break;
    default:
      break;
  }
  switch (final) {
    case 'A':
    case 'B':
      stepBackFromWrap();
      moveUpOrDown(parseParam(param, 1), final == 'A');
      break;
    case 'C':
      stepBackFromWrap();
      cursorCol = moveBy(cursorCol, parseParam(param, 1), false, colLimit());
      break;
    case 'D':
      pendingWrap = false;
      cursorCol = moveBy(cursorCol, parseParam(param, 1), true, colLimit());
      if (wrap) cursorCol = std::min(cursorCol, cols - 1);  // CSI 0 D just past the last column
      break;
    case 'G':
      pendingWrap = false;
      cursorCol = positionOf(parseParam(param, 1), colLimit());
      break;
    case 'H':
    case 'f': {
      pendingWrap = false;
      const auto [rowPart, colPart] = firstTwo(param);
      cursorRow = top + positionOf(parseParam(rowPart, 1), height - 1);
      ensureRow(cursorRow);
      cursorCol = positionOf(parseParam(colPart, 1), colLimit());
      break;
    }
    case 'd':  // the row alone; like tmux, a pending wrap stays
      cursorRow = top + positionOf(parseParam(param, 1), height - 1);
      ensureRow(cursorRow);
      break;
    case 'J':
      ensureRow(cursorRow);
      eraseInDisplay(parseParam(param, 0));
      break;
    case 'K':
      ensureRow(cursorRow);
      eraseInLine(parseParam(param, 0));
      break;
    case 'L':
      insertLines(editCount(param));
      break;
    case 'M':
      deleteLines(editCount(param));
      break;
    case '@':
      insertCells(editCount(param));
      break;
    case 'P':
      deleteCells(editCount(param));
      break;
    case 'r':
      if (isPlain(param)) setScrollRegion(param);
      break;
    case 'S':
      if (isPlain(param)) scrollUp(editCount(param), false);
      break;
    case 'T':  // with several parameters it is something else (mouse tracking)
      if (isPlain(param) && param.find(';') == std::string_view::npos) scrollDown(editCount(param));
      break;
    case 'h':
    case 'l':
      if (!param.empty() && param[0] == '?') applyModes(param.substr(1), final == 'h');
      break;
    case 's':  // with a parameter it is something else (left and right margins)
      if (param.empty()) saveCursor();
      break;
    case 'u':  // with a parameter it is something else (keyboard modes)
      if (param.empty()) restoreCursor();
      break;
    case 'm':
      if (isPlain(param)) addSGR(seq);
      break;
    default:
      break;  // reports, window operations and the like change nothing here
  }
}

// The private modes of CSI ? ... h (set) and l (reset) that change what the
// screen shows: the alternate screen. The others change nothing here.
void screenRenderer::virtualScreen::applyModes(std::string_view modes, bool set) {
  while (!modes.empty()) {
    const auto semi = modes.find(';');
    const auto mode = parseParam(modes.substr(0, semi), 0);
    if (mode == 1049 || mode == 1047 || mode == 47) useAlternate(set, mode == 1049);
    if (semi == std::string_view::npos) break;
    modes.remove_prefix(semi + 1);
  }
}

// Moves n rows up or down (a negative n the other way). A cursor inside the
// scroll region stops at its edge, one outside it at the screen's.
void screenRenderer::virtualScreen::moveUpOrDown(std::int64_t n, bool up) {
  const std::uint64_t mag = magnitude(n);
  const std::size_t row = rowOnScreen();
  if (up == (n >= 0)) {
    const std::size_t edge = row >= marginTop ? marginTop : 0;
    cursorRow = top + (mag >= row - edge ? edge : row - static_cast<std::size_t>(mag));
  } else {
    const std::size_t edge = row <= marginBottom ? marginBottom : height - 1;
    cursorRow = top + (mag >= edge - row ? edge : row + static_cast<std::size_t>(mag));
    ensureRow(cursorRow);
  }
}

// CSI t ; b r: rows t to b (counted from 1, b the last row by default) are
// the scroll region, and the cursor goes home; a region of fewer than two
// rows is ignored. Counts below 1 count as 1, as in tmux.
void screenRenderer::virtualScreen::setScrollRegion(std::string_view param) {
  const auto [topPart, bottomPart] = firstTwo(param);
  const std::size_t upper = positionOf(parseParam(topPart, 1), height - 1);
  const std::size_t lower = positionOf(parseParam(bottomPart, static_cast<std::int64_t>(height)), height - 1);
  if (upper >= lower) return;
  marginTop = upper;
  marginBottom = lower;
  updatePlainScrolling();
  cursorRow = top;
  ensureRow(cursorRow);
  cursorCol = 0;
  pendingWrap = false;
}

void screenRenderer::virtualScreen::eraseInDisplay(std::int64_t n) {
  switch (n) {
    case 0:
      touch(cursorRow);
      cutRow(rows[cursorRow], cursorCol);
      if (onAlternate)
        emptyRows(cursorRow + 1);
      else
        rows.resize(cursorRow + 1);
      break;
    case 1:
      touch(top);
      for (std::size_t r = top; r < cursorRow; ++r) cutRow(rows[r], 0);
      blankBefore(rows[cursorRow], cursorCol);
      break;
    case 2:
    case 3:
      if (onAlternate) {
        emptyRows(0);
      } else {
        pushScrollback();
        rows.clear();
        touch(0);
        shownFrom = 0;
        top = 0;
        arena.clear();
        // The alternate screen's rows pointed into the cells just dropped.
        hidden.rows.clear();
        hidden.cleanRows = 0;
      }
      cursorRow = top;
      cursorCol = 0;
      pendingWrap = false;
      break;
    default:
      break;
  }
}

void screenRenderer::virtualScreen::eraseInLine(std::int64_t n) {
  touch(cursorRow);
  screenRow& row = rows[cursorRow];
  switch (n) {
    case 0:
      cutRow(row, cursorCol);
      break;
    case 1:
      blankBefore(row, cursorCol);
      break;
    case 2:
      cutRow(row, 0);
      break;
    default:
      break;
  }
}

// Blanks at the cursor push the rest of the row right. Cells pushed past
// the last column are lost, as in a terminal; without wrapping the row has
// no last column and grows, like any padding only while the screen has
// room. Nothing happens at or past the end of the row.
void screenRenderer::virtualScreen::insertCells(std::uint64_t n) {
  touch(cursorRow);
  if (cursorRow >= rows.size() || cursorCol >= rows[cursorRow].len) return;
  const std::size_t len = rows[cursorRow].len;
  std::size_t margin = len;
  if (wrap) {
    margin = std::max(cols, len);
  } else if (arena.used() < maxPaddedScreenCells) {
    margin = len + static_cast<std::size_t>(std::min<std::uint64_t>(n, maxMovementCol));
  }
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, margin - cursorCol));
  const std::size_t newLen = std::min(len + count, margin);
  if (newLen > len) cellsAt(len, newLen - len);  // may move the row
  screenCell* cells = arena.data() + rows[cursorRow].start;
  std::copy_backward(cells + cursorCol, cells + newLen - count, cells + newLen);
  std::fill(cells + cursorCol, cells + cursorCol + count, blankCell);
}

// The rest of the row moves left over the deleted cells.
void screenRenderer::virtualScreen::deleteCells(std::uint64_t n) {
  touch(cursorRow);
  if (cursorRow >= rows.size() || cursorCol >= rows[cursorRow].len) return;
  screenRow& row = rows[cursorRow];
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, row.len - cursorCol));
  screenCell* cells = arena.data() + row.start;
  std::copy(cells + cursorCol + count, cells + row.len, cells + cursorCol);
  cutRow(row, row.len - count);
}

void screenRenderer::virtualScreen::saveCursor() { saved = {rowOnScreen(), pendingWrap ? cursorCol - 1 : cursorCol}; }

void screenRenderer::virtualScreen::restoreCursor() {
  forgetLineStarts();
  cursorRow = top + saved.row;
  ensureRow(cursorRow);
  cursorCol = saved.col;
  pendingWrap = false;
}

}  // namespace textproc
