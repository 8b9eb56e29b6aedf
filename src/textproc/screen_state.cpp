// The screen's state: its life from one rendering to the next (reset, copy,
// trim), its line starts, printing and line feeds.
//
// The renderer runs on the whole output of a command after every chunk of it,
// so it is built to touch each input byte a few times and allocate only in
// amortised bulk, and a screen keeps its memory from one rendering to the
// next (on some machines the first touch of fresh pages costs more than the
// rendering). Runs of printable ASCII are found eight bytes at a time and
// written in one go.
#include "textproc/screen_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "unicode/unicode.h"

namespace textproc {

namespace {

// A renderer keeps the memory it touched for the next rendering, up to a few
// times what a full raw buffer of ordinary output needs; more is given back
// before the next whole rendering.
constexpr std::size_t maxRetainedCells = std::size_t{1} << 20;
constexpr std::size_t maxRetainedRows = std::size_t{1} << 18;
constexpr std::size_t maxRetainedBytes = std::size_t{1} << 22;

}  // namespace

void screenRenderer::virtualScreen::reset(std::size_t textSize, int width, int rowCount, std::uint64_t start) {
  wrap = width >= 1;
  cols = wrap ? static_cast<std::size_t>(width) : 0;
  height = static_cast<std::size_t>(std::clamp(rowCount, 1, static_cast<int>(maxScreenRows)));
  rows.clear();
  top = 0;
  arena.clear();
  cursorRow = 0;
  cursorCol = 0;
  pendingWrap = false;
  marginTop = 0;
  marginBottom = height - 1;
  plainScrolling = true;
  saved = {};
  savedByAlternate = {};
  hasSavedByAlternate = false;
  hidden.rows.clear();
  hidden.top = 0;
  hidden.shown.clear();
  hidden.shownEnds.clear();
  hidden.shownFrom = 0;
  hidden.cleanRows = 0;
  onAlternate = false;
  sgrPool.clear();
  sgrs.assign(1, span{});  // index 0 stands for "no SGR"
  currentSGR = {};
  scrollback.clear();
  scrollEnds.clear();
  shown.clear();
  shownEnds.clear();
  shownFrom = 0;
  cleanRows = 0;
  lineStarts.assign(1, lineStart{start, 0, 0, span{}});  // an empty screen stands at a line start
  startPos = start;
  firstLineStart = 0;
  // Most output prints about one cell per byte, but the cells of the
  // history go as it grows (compactCells): a scrolling text keeps a few
  // screens' worth, and one that needs more grows the arena by doubling.
  arena.reserve(std::min<std::size_t>(textSize, std::size_t{1} << 16) + 64);
}

void screenRenderer::virtualScreen::copyFrom(const virtualScreen& other) {
  wrap = other.wrap;
  cols = other.cols;
  height = other.height;
  rows = other.rows;
  top = other.top;
  arena.assign(other.arena);
  cursorRow = other.cursorRow;
  cursorCol = other.cursorCol;
  pendingWrap = other.pendingWrap;
  marginTop = other.marginTop;
  marginBottom = other.marginBottom;
  plainScrolling = other.plainScrolling;
  saved = other.saved;
  savedByAlternate = other.savedByAlternate;
  hasSavedByAlternate = other.hasSavedByAlternate;
  hidden.rows = other.hidden.rows;
  hidden.top = other.hidden.top;
  hidden.shown = other.hidden.shown;
  hidden.shownEnds = other.hidden.shownEnds;
  hidden.shownFrom = other.hidden.shownFrom;
  hidden.cleanRows = other.hidden.cleanRows;
  onAlternate = other.onAlternate;
  sgrPool = other.sgrPool;
  sgrs = other.sgrs;
  currentSGR = other.currentSGR;
  scrollback = other.scrollback;
  scrollEnds = other.scrollEnds;
  shown = other.shown;
  shownEnds = other.shownEnds;
  shownFrom = other.shownFrom;
  cleanRows = other.cleanRows;
  lineStarts.clear();
  firstLineStart = 0;
  forgets = other.forgets;
}

void screenRenderer::virtualScreen::trim() {
  if (arena.highWater() > maxRetainedCells) arena.release();
  if (rows.capacity() > maxRetainedRows) rows.release();
  if (hidden.rows.capacity() > maxRetainedRows) hidden.rows.release();
  if (hidden.shown.capacity() > maxRetainedBytes) std::string().swap(hidden.shown);
  if (hidden.shownEnds.capacity() > maxRetainedRows) std::vector<std::size_t>().swap(hidden.shownEnds);
  if (sgrs.capacity() > maxRetainedRows) std::vector<span>().swap(sgrs);
  if (sgrPool.capacity() > maxRetainedBytes) std::string().swap(sgrPool);
  if (scrollback.capacity() > maxRetainedBytes) std::string().swap(scrollback);
  if (scrollEnds.capacity() > maxRetainedRows) std::vector<std::size_t>().swap(scrollEnds);
  if (shown.capacity() > maxRetainedBytes) std::string().swap(shown);
  if (shownEnds.capacity() > maxRetainedRows) std::vector<std::size_t>().swap(shownEnds);
  if (lineStarts.capacity() > maxRetainedRows) std::vector<lineStart>().swap(lineStarts);
}

const lineStart* screenRenderer::virtualScreen::lineStartFrom(std::uint64_t pos) {
  while (firstLineStart < lineStarts.size() && lineStarts[firstLineStart].pos < pos) ++firstLineStart;
  if (firstLineStart == lineStarts.size()) return nullptr;
  // The passed ones go in bulk, so that each costs its removal once.
  if (firstLineStart > 4096 && 2 * firstLineStart > lineStarts.size()) {
    lineStarts.erase(lineStarts.begin(), lineStarts.begin() + static_cast<std::ptrdiff_t>(firstLineStart));
    firstLineStart = 0;
  }
  return &lineStarts[firstLineStart];
}

bool screenRenderer::virtualScreen::atLineStart() const {
  if (cursorRow + 1 != rows.size() || !plainScrolling) return false;
  const screenRow& row = rows[cursorRow];
  return row.len == 0 && row.start == arena.size() && cursorCol == 0 && !pendingWrap;
}

void screenRenderer::virtualScreen::printRun(std::string_view run) {
  std::size_t i = 0;
  while (i < run.size()) {
    if (pendingWrap) lineFeed();
    limitPadding();
    std::size_t count = run.size() - i;
    // Up to the last column; past the edge (after CSI C) one at a time.
    if (wrap) count = cursorCol < cols ? std::min(count, cols - cursorCol) : 1;
    screenCell* cell = cellsAt(cursorCol, count);
    cell[0] = {static_cast<unsigned char>(run[i]), takeSGR()};
    if (cell[0].sgr != 0) rows[cursorRow].plain = false;
    for (std::size_t k = 1; k < count; ++k) cell[k] = {static_cast<unsigned char>(run[i + k]), 0};
    cursorCol += count;
    i += count;
    pendingWrap = wrap && cursorCol >= cols;
  }
}

void screenRenderer::virtualScreen::print(char32_t ch) {
  if (pendingWrap) lineFeed();
  limitPadding();
  screenCell* cell = cellsAt(cursorCol, 1);
  *cell = {ch, takeSGR()};
  if (cell->sgr != 0 || ch == 0 || ch >= 0x80) rows[cursorRow].plain = false;
  ++cursorCol;
  pendingWrap = wrap && cursorCol >= cols;
}

// Leaves the cursor where the character printed next needs no blanks before
// it once the screen is full of cells.
void screenRenderer::virtualScreen::limitPadding() {
  const std::size_t len = cursorRow < rows.size() ? rows[cursorRow].len : 0;
  if (cursorCol <= len) return;
  // Whether the gap is filled depends on the cells of the whole screen.
  if (cursorCol - len > maxLocalGap || arena.used() + maxLocalGap >= maxPaddedScreenCells) forgetLineStarts();
  const std::size_t room = arena.used() < maxPaddedScreenCells ? maxPaddedScreenCells - arena.used() : 0;
  if (cursorCol - len > room) cursorCol = len;
}

// The count cells of the cursor row from col on, creating the row and the
// cells as needed; cells between the old end of the row and col are blanks.
screenCell* screenRenderer::virtualScreen::cellsAt(std::size_t col, std::size_t count) {
  touch(cursorRow);
  ensureRow(cursorRow);
  screenRow& row = rows[cursorRow];
  const std::size_t end = col + count;
  if (end > row.cap) {
    if (row.start + row.cap == arena.size()) {  // the last row of the arena grows in place
      arena.growTo(row.start + end);
      row.cap = end;
    } else {
      const std::size_t newStart = arena.size();
      const std::size_t newCap = std::max(end, 2 * row.cap);
      arena.growTo(newStart + newCap);
      std::copy_n(arena.data() + row.start, row.len, arena.data() + newStart);
      row.start = newStart;
      row.cap = newCap;
    }
  }
  screenCell* cells = arena.data() + row.start;
  if (col > row.len) std::fill(cells + row.len, cells + col, blankCell);
  row.len = std::max(row.len, end);
  return cells + col;
}

// Moves the cells of the rows kept (of both screens) down over those of
// the rows dropped, once these are most of the arena. A row keeps its room,
// and the row that ended the arena still ends it and grows in place; an
// empty row at the end (a new row) stays there.
void screenRenderer::virtualScreen::compactCells() {
  std::size_t live = 0;
  for (const auto& row : rows.kept()) live += row.cap;
  for (const auto& row : hidden.rows.kept()) live += row.cap;
  if (arena.size() < 2 * live + 4096) return;
  compactOrder.clear();
  for (auto& row : rows.kept()) compactOrder.push_back(&row);
  for (auto& row : hidden.rows.kept()) compactOrder.push_back(&row);
  // Rows without room sort before a row that starts where they do, so that
  // only those at the arena's very end stay at its end.
  std::sort(compactOrder.begin(), compactOrder.end(), [](const screenRow* a, const screenRow* b) {
    return a->start != b->start ? a->start < b->start : (a->cap == 0 && b->cap != 0);
  });
  std::size_t next = 0;
  for (screenRow* row : compactOrder) {
    if (row->cap > 0 && row->len > 0 && row->start != next)
      std::memmove(arena.data() + next, arena.data() + row->start, row->len * sizeof(screenCell));
    row->start = next;
    next += row->cap;
  }
  arena.compactedTo(next);
}

void screenRenderer::virtualScreen::blankBefore(screenRow& row, std::size_t col) {
  screenCell* cells = arena.data() + row.start;
  std::fill(cells, cells + std::min(row.len, col), blankCell);
}

void screenRenderer::virtualScreen::addSGR(std::string_view seq) {
  if (currentSGR.len == 0) currentSGR.off = sgrPool.size();
  // The output must stay UTF-8, so bad bytes in a parameter become U+FFFD,
  // as they would anywhere else in the text.
  const bool ascii = std::all_of(seq.begin(), seq.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || unicode::isValidUTF8(seq))
    sgrPool.append(seq);
  else
    sgrPool.append(unicode::toValidUTF8(seq));
  currentSGR.len = sgrPool.size() - currentSGR.off;
}

std::uint32_t screenRenderer::virtualScreen::takeSGR() {
  if (currentSGR.len == 0) return 0;
  const span taken = currentSGR;
  currentSGR = {sgrPool.size(), 0};
  // Every index needs an SGR sequence of at least three input bytes, so the
  // 32-bit index runs out only for texts of more than 12 GiB; past that the
  // colours are dropped rather than mixed up.
  if (sgrs.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
  sgrs.push_back(taken);
  return static_cast<std::uint32_t>(sgrs.size() - 1);
}

}  // namespace textproc
