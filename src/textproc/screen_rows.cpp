// The screen's rows: scrolling the scroll region, inserting and deleting
// lines, and the two screens.
//
// Rows move as whole spans of the arena (a std::rotate of the row list), so
// a scroll costs the rows of the region, never their cells; a row that
// leaves the screen at one edge comes back empty at the other with its
// cells' room, which the next rows written there use again.
#include <algorithm>

#include "textproc/screen_state.h"

namespace textproc {

// Rows first to last move down by n, those pushed past last are lost, and
// n empty rows come in at first.
void screenRenderer::virtualScreen::shiftDown(std::size_t first, std::size_t last, std::size_t n) {
  n = std::min(n, last - first + 1);
  ensureRow(last);
  touch(first);
  const auto begin = rows.at(first);
  const auto end = rows.at(last + 1);
  std::rotate(begin, end - static_cast<std::ptrdiff_t>(n), end);
  for (std::size_t r = first; r < first + n; ++r) cutRow(rows[r], 0);
}

// Rows first to last move up by n, those pushed past first are lost, and n
// empty rows come in at last.
void screenRenderer::virtualScreen::shiftUp(std::size_t first, std::size_t last, std::size_t n) {
  n = std::min(n, last - first + 1);
  ensureRow(last);
  touch(first);
  const auto begin = rows.at(first);
  std::rotate(begin, begin + static_cast<std::ptrdiff_t>(n), rows.at(last + 1));
  for (std::size_t r = last + 1 - n; r <= last; ++r) cutRow(rows[r], 0);
}

// The scroll region's rows move up by count. On the normal screen the rows
// that leave its top go into the history, as tmux keeps them: they move to
// the history's end, above the screen's rows above the region, and the
// screen's top moves down past them. keepBlank false leaves out those
// without cells, which would show nothing: a CSI S with a large count
// scrolls many of them for a few bytes.
void screenRenderer::virtualScreen::scrollUp(std::uint64_t count, bool keepBlank) {
  const std::size_t first = top + marginTop;
  const std::size_t last = top + marginBottom;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, last - first + 1));
  if (onAlternate) {
    shiftUp(first, last, n);
    return;
  }
  ensureRow(last);
  touch(top);
  std::rotate(rows.at(top), rows.at(first), rows.at(first + n));
  rows.insert(rows.at(last + 1), n, screenRow{arena.size(), 0, 0});
  std::size_t kept = n;
  if (!keepBlank) {
    const auto left = rows.at(top);
    const auto blankFrom =
        std::remove_if(left, left + static_cast<std::ptrdiff_t>(n), [](const screenRow& r) { return r.len == 0; });
    kept = static_cast<std::size_t>(blankFrom - left);
    rows.erase(blankFrom, left + static_cast<std::ptrdiff_t>(n));
  }
  top += kept;
  cursorRow += kept;  // the cursor keeps its place on the screen
  historyGrew();
}

void screenRenderer::virtualScreen::scrollDown(std::uint64_t count) {
  shiftDown(top + marginTop, top + marginBottom,
            static_cast<std::size_t>(std::min<std::uint64_t>(count, marginBottom - marginTop + 1)));
}

// Up a row; at the top of the scroll region the region scrolls down.
void screenRenderer::virtualScreen::reverseIndex() {
  if (rowOnScreen() == marginTop)
    scrollDown(1);
  else if (rowOnScreen() > 0)
    --cursorRow;
}

// Empty rows at the cursor row push the rows below it down, to the bottom
// of the scroll region; pushed past it they are lost. A cursor outside the
// region pushes the rows down to the bottom of the screen, as in tmux.
void screenRenderer::virtualScreen::insertLines(std::uint64_t n) {
  const std::size_t last = top + (inRegion() ? marginBottom : height - 1);
  shiftDown(cursorRow, last, static_cast<std::size_t>(std::min<std::uint64_t>(n, last - cursorRow + 1)));
}

// The rows from the cursor row on move up over the deleted ones, within the
// same rows as insertLines; empty rows come in at the bottom.
void screenRenderer::virtualScreen::deleteLines(std::uint64_t n) {
  const std::size_t last = top + (inRegion() ? marginBottom : height - 1);
  shiftUp(cursorRow, last, static_cast<std::size_t>(std::min<std::uint64_t>(n, last - cursorRow + 1)));
}

// Every row from from on is emptied, keeping its cells' room.
void screenRenderer::virtualScreen::emptyRows(std::size_t from) {
  touch(from);
  for (std::size_t r = from; r < rows.size(); ++r) cutRow(rows[r], 0);
}

void screenRenderer::virtualScreen::swapScreens() {
  std::swap(rows, hidden.rows);
  std::swap(top, hidden.top);
  std::swap(shown, hidden.shown);
  std::swap(shownEnds, hidden.shownEnds);
  std::swap(shownFrom, hidden.shownFrom);
  std::swap(cleanRows, hidden.cleanRows);
  onAlternate = !onAlternate;
  updatePlainScrolling();
}

// Switches to the alternate screen, empty, or back to the normal one as it
// was; the cursor keeps its place on the screen unless withCursor saves it
// on the way in and restores it on the way out. Like tmux, the way out
// restores a saved cursor and ends a pending wrap even when the normal
// screen is in use already.
void screenRenderer::virtualScreen::useAlternate(bool on, bool withCursor) {
  // Even a switch to the screen in use depends on what came before it (a
  // cursor saved or not).
  forgetLineStarts();
  if (!on && pendingWrap) stepBackFromWrap();
  if (on == onAlternate) {
    if (!on && withCursor && hasSavedByAlternate) {
      cursorRow = top + savedByAlternate.row;
      ensureRow(cursorRow);
      cursorCol = savedByAlternate.col;
      pendingWrap = false;
    }
    return;
  }
  const std::size_t row = rowOnScreen();
  if (on) {
    if (withCursor) {
      savedByAlternate = {row, pendingWrap ? cursorCol - 1 : cursorCol};
      hasSavedByAlternate = true;
    }
    // The normal screen's history is shown from its rendering meanwhile.
    refreshShown();
    swapScreens();
    emptyRows(0);
  } else {
    swapScreens();
  }
  cursorRow = top + row;
  if (!on && withCursor && hasSavedByAlternate) {
    cursorRow = top + savedByAlternate.row;
    cursorCol = savedByAlternate.col;
    pendingWrap = false;
  }
  ensureRow(cursorRow);
}

}  // namespace textproc
