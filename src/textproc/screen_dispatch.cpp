// What each piece of the output does to the screen: the screen's side of
// scanTerminalOutput (escape.h), the dispatch of escape and CSI sequences,
// and the operations they apply.
//
// Besides the CSI finals of cursor movement, erasing and SGR, the screen
// applies insert and delete line and character (CSI L, M, @, P), saves and
// restores the cursor (ESC 7 and ESC 8, CSI s and CSI u without a
// parameter), and moves by ESC D (down), ESC E (next line) and ESC M (up, or
// a new row at the top). Operating-system commands are consumed whole, as
// filterTerminalOutput removes them; every other complete sequence is
// consumed, applied or not.
#include <algorithm>
#include <limits>

#include "textproc/escape.h"
#include "textproc/screen_state.h"

namespace textproc {

namespace {

constexpr std::size_t maxShiftedRows = 1024;

// s read as a signed 64-bit decimal with an optional sign; anything else,
// or a value out of range, gives def.
std::int64_t parseParam(std::string_view s, std::int64_t def) {
  if (s.empty()) return def;
  std::size_t k = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') k = 1;
  if (k == s.size()) return def;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t mag = 0;
  for (; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return def;
    const auto digit = static_cast<std::uint64_t>(s[k] - '0');
    if (mag > (limit - digit) / 10) return def;
    mag = mag * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(mag);
  // -2^63 has no positive counterpart: negate in unsigned arithmetic.
  return mag == 0 ? 0 : -static_cast<std::int64_t>(mag - 1) - 1;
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

// The zero-based position of a one-based count, 0 for counts below 1.
std::size_t positionOf(std::int64_t n, std::size_t hi) {
  if (n <= 1) return 0;
  const auto target = static_cast<std::uint64_t>(n) - 1;
  return target >= hi ? hi : static_cast<std::size_t>(target);
}

// Whether CSI param m selects graphic rendition: a parameter without a
// private marker (< = > ?) first and without intermediate bytes.
bool isSGR(std::string_view param) {
  if (!param.empty() && param[0] >= '<' && param[0] <= '?') return false;
  return std::none_of(param.begin(), param.end(), [](char c) { return c >= 0x20 && c <= 0x2f; });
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
    switch (byte[0]) {
      case '\n':
        screen.lineFeed();
        screen.noteLineStart(origin + static_cast<std::size_t>(byte.data() - text.data()) + 1);
        break;
      case '\r':
        screen.cursorCol = 0;
        screen.pendingWrap = false;
        break;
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
    case 'D':  // index: down, in the same column
      forgetLineStarts();
      ++cursorRow;
      ensureRow(cursorRow);
      break;
    case 'E':  // next line
      lineFeed();
      break;
    case 'M':  // reverse index: up, or at the top a new row above
      forgetLineStarts();
      if (cursorRow > 0)
        --cursorRow;
      else
        insertLines(1);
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
    case 'J':
    case 'L':
    case 'M':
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
      stepBackFromWrap();
      cursorRow = moveBy(cursorRow, parseParam(param, 1), true, rowLimit());
      break;
    case 'B':
      stepBackFromWrap();
      cursorRow = moveBy(cursorRow, parseParam(param, 1), false, rowLimit());
      ensureRow(cursorRow);
      break;
    case 'C':
      stepBackFromWrap();
      cursorCol = moveBy(cursorCol, parseParam(param, 1), false, colLimit());
      break;
    case 'D':
      pendingWrap = false;
      cursorCol = moveBy(cursorCol, parseParam(param, 1), true, colLimit());
      break;
    case 'G':
      pendingWrap = false;
      cursorCol = positionOf(parseParam(param, 1), colLimit());
      break;
    case 'H':
    case 'f': {
      pendingWrap = false;
      const auto semi = param.find(';');
      const auto rowPart = param.substr(0, semi);
      std::int64_t col = 1;
      if (semi != std::string_view::npos) {
        const auto rest = param.substr(semi + 1);
        col = parseParam(rest.substr(0, rest.find(';')), 1);
      }
      cursorRow = positionOf(parseParam(rowPart, 1), rowLimit());
      ensureRow(cursorRow);
      cursorCol = positionOf(col, colLimit());
      break;
    }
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
    case 's':  // with a parameter it is something else (left and right margins)
      if (param.empty()) saveCursor();
      break;
    case 'u':  // with a parameter it is something else (keyboard modes)
      if (param.empty()) restoreCursor();
      break;
    case 'm':  // with a private marker or intermediates, it is something else (vim's CSI > 4 ; 2 m)
      if (isSGR(param)) addSGR(seq);
      break;
    default:
      break;  // mode changes, reports, scroll regions and the like change nothing here
  }
}

void screenRenderer::virtualScreen::eraseInDisplay(std::int64_t n) {
  touch(n == 0 ? cursorRow : 0);
  switch (n) {
    case 0:
      cutRow(rows[cursorRow], cursorCol);
      rows.resize(cursorRow + 1);
      break;
    case 1:
      for (std::size_t r = 0; r < cursorRow; ++r) cutRow(rows[r], 0);
      blankBefore(rows[cursorRow], cursorCol);
      break;
    case 2:
    case 3:
      pushScrollback();
      rows.clear();
      arena.clear();
      cursorRow = 0;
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

// Empty rows at the cursor row push the rows below it down, within the
// rows that a terminal's screen could hold; the rows pushed past them are
// dropped. The screen grows when it ends within them. A cursor below the
// last row pushes nothing.
void screenRenderer::virtualScreen::insertLines(std::uint64_t n) {
  touch(cursorRow);
  if (cursorRow >= rows.size()) return;
  const std::size_t bottom = cursorRow + maxShiftedRows;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(n, maxShiftedRows));
  if (rows.size() < bottom) rows.resize(std::min(bottom, rows.size() + count), screenRow{arena.size(), 0, 0});
  const auto first = rows.begin() + static_cast<std::ptrdiff_t>(cursorRow);
  const auto last = rows.begin() + static_cast<std::ptrdiff_t>(std::min(bottom, rows.size()));
  std::rotate(first, last - static_cast<std::ptrdiff_t>(count), last);
  for (std::size_t r = cursorRow; r < cursorRow + count; ++r) cutRow(rows[r], 0);
}

// The rows from the cursor row on move up over the deleted ones, within
// the same rows as insertLines; empty rows come in at the bottom.
void screenRenderer::virtualScreen::deleteLines(std::uint64_t n) {
  touch(cursorRow);
  if (cursorRow >= rows.size()) return;
  const std::size_t bottom = std::min(rows.size(), cursorRow + maxShiftedRows);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, bottom - cursorRow));
  const auto first = rows.begin() + static_cast<std::ptrdiff_t>(cursorRow);
  std::rotate(first, first + static_cast<std::ptrdiff_t>(count), rows.begin() + static_cast<std::ptrdiff_t>(bottom));
  for (std::size_t r = bottom - count; r < bottom; ++r) cutRow(rows[r], 0);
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
  } else if (arena.size() < maxPaddedScreenCells) {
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

void screenRenderer::virtualScreen::saveCursor() {
  saved = {cursorRow, pendingWrap ? cursorCol - 1 : cursorCol};
}

void screenRenderer::virtualScreen::restoreCursor() {
  forgetLineStarts();
  cursorRow = saved.row;
  ensureRow(cursorRow);
  cursorCol = saved.col;
  pendingWrap = false;
}

}  // namespace textproc
