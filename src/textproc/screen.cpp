// The virtual screen renderer.
//
// Model. The screen is a list of rows of cells, growing downwards without a
// height and never scrolling; each cell holds a code point and the SGR
// sequences that came after the previously printed character and before it.
// Full-screen erases move the rendered screen into a scrollback of at most
// the last 2000 lines.
//
// The text is read with scanTerminalOutput (escape.h): the screen consumes
// its pieces. Besides the CSI finals of cursor movement, erasing and SGR,
// the screen applies insert and delete line and character (CSI L, M, @,
// P), saves and restores the cursor (ESC 7 and ESC 8, CSI s and CSI u
// without a parameter), and moves by ESC D (down), ESC E (next line) and
// ESC M (up, or a new row at the top).
// Operating-system commands are consumed whole, as filterTerminalOutput
// removes them; every other complete sequence is consumed, applied or not.
//
// Pending wrap. Writing the last column leaves the cursor just past it with
// a wrap pending, as a terminal does: the wrap comes with the next printed
// character, and a carriage return, line feed or cursor movement before
// that cancels it. Moving up, down or forward (CSI A, B, C), or to a saved
// position, first steps back onto the column written last, where a
// terminal's cursor stands; moving back (BS, CSI D) counts from just past it.
//
// Growing text. A screenRenderer replays a text that has grown since its
// previous rendering from where it stopped: everything up to the first
// sequence that the end of the text leaves undecided (a UTF-8 character,
// escape sequence or command cut short) is final whatever follows,
// so the kept screen stands for it. What follows it is replayed on a copy
// of that screen, as the end of a whole text, and replayed again once more
// text has come. The rendered rows are kept as well: a rendering renders
// again only the rows that changed since the previous one.
//
// Sliding text. A text that has also lost bytes at its front (a buffer that
// keeps only its newest bytes) is rendered from the screen that replays the
// output anyway, from the text's first line start on (see lineStart), with
// the part before it rendered on its own; the screen starts again at a line
// start once it holds more than a text's worth before the text.
//
// The renderer runs on the whole output of a command after every chunk of it,
// so it is built to touch each input byte a few times and allocate only in
// amortised bulk, and a screenRenderer keeps its memory from one rendering
// to the next (on some machines the first touch of fresh pages costs more
// than the rendering):
// - Cells are 8 bytes: a code point and an index into `sgrs`, the spans of
//   `sgrPool` that hold the SGR strings (index 0: none). SGR sequences are
//   copied once into the pool; the pending ones (`currentSGR`) are always its
//   tail, so a string of several sequences is one span.
// - All cells live in one arena. A row is a span of it with a capacity; the
//   row at the arena's end grows in place, any other row moves to the end
//   with doubled capacity when it outgrows its span. Output written top to
//   bottom therefore never moves a row.
// - Runs of printable ASCII are found eight bytes at a time and written in
//   one go, and a row that holds only ASCII without colours (the common
//   case) renders with a plain byte copy. The output is sized once for the
//   longest the lines can be and cut to what was written.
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
// arithmetic saturates. A screenRenderer keeps for the next rendering at
// most 8 MiB of touched cells and a few MiB of rows and strings; what an
// unusual text needed beyond that is freed when the next whole rendering
// starts.
#include "textproc/screen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "textproc/escape.h"
#include "textproc/unicode.h"

namespace textproc {

namespace {

constexpr std::size_t maxMovementRow = 9999;
constexpr std::size_t maxMovementCol = 9999;
constexpr std::size_t maxPaddedScreenCells = std::size_t{1} << 24;
constexpr std::size_t maxScrollback = 2000;
constexpr std::size_t maxShiftedRows = 1024;
// A renderer keeps the memory it touched for the next rendering, up to a few
// times what a full raw buffer of ordinary output needs; more is given back
// before the next whole rendering.
constexpr std::size_t maxRetainedCells = std::size_t{1} << 20;
constexpr std::size_t maxRetainedRows = std::size_t{1} << 18;
constexpr std::size_t maxRetainedBytes = std::size_t{1} << 22;
// The widest gap of blanks before a character that leaves the rows below
// unaffected by the rows above (see lineStart).
constexpr std::size_t maxLocalGap = 64;

struct screenCell {
  char32_t ch;
  std::uint32_t sgr;  // index into sgrs; 0: no SGR
};

constexpr screenCell blankCell{U' ', 0};

struct screenRow {
  std::size_t start = 0;  // first cell in the arena
  std::size_t len = 0;    // cells in use
  std::size_t cap = 0;    // cells reserved from start
  bool plain = true;      // every cell so far: ASCII 0x01-0x7F, no SGR
};

// The cells of all rows. Unlike a vector it leaves new cells unset: every
// cell is written before it is read.
class cellArena {
 public:
  std::size_t size() const { return size_; }
  screenCell* data() { return cells_.get(); }
  const screenCell* data() const { return cells_.get(); }
  // The most cells in use since the memory was allocated: the part of it
  // that has been touched.
  std::size_t highWater() const { return highWater_; }
  void clear() { size_ = 0; }
  void release() {
    cells_.reset();
    size_ = cap_ = highWater_ = 0;
  }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<screenCell[]> bigger(new screenCell[n]);
    if (size_ > 0) std::memcpy(bigger.get(), cells_.get(), size_ * sizeof(screenCell));
    cells_ = std::move(bigger);
    cap_ = n;
  }

  // The cells of other, in memory of this arena's own.
  void assign(const cellArena& other) {
    if (other.size_ > cap_) {
      cells_.reset(new screenCell[other.size_]);
      cap_ = other.size_;
    }
    if (other.size_ > 0) std::memcpy(cells_.get(), other.cells_.get(), other.size_ * sizeof(screenCell));
    size_ = other.size_;
    highWater_ = std::max(highWater_, size_);
  }

  void growTo(std::size_t n) {
    if (n > cap_) reserve(std::max(n, 2 * cap_));
    size_ = n;
    highWater_ = std::max(highWater_, n);
  }

 private:
  std::unique_ptr<screenCell[]> cells_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t highWater_ = 0;
};

struct span {
  std::size_t off = 0;
  std::size_t len = 0;
};

// An ASCII character that is neither white space nor NUL.
bool isInkASCII(char32_t ch) { return ch > 0x20 || (ch != 0 && ch < 0x09) || (ch > 0x0d && ch < 0x20); }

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

std::size_t utf8Length(char32_t ch) {
  if (ch == 0) return 0;  // a NUL cell renders as nothing
  if (ch < 0x80) return 1;
  if (ch < 0x800) return 2;
  if (ch < 0x10000) return 3;
  return 4;
}

// Cells hold only valid scalar values, so no check is needed here.
char* encodeUTF8(char32_t ch, char* p) {
  if (ch < 0x80) {
    if (ch != 0) *p++ = static_cast<char>(ch);
  } else if (ch < 0x800) {
    *p++ = static_cast<char>(0xc0 | (ch >> 6));
    *p++ = static_cast<char>(0x80 | (ch & 0x3f));
  } else if (ch < 0x10000) {
    *p++ = static_cast<char>(0xe0 | (ch >> 12));
    *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
    *p++ = static_cast<char>(0x80 | (ch & 0x3f));
  } else {
    *p++ = static_cast<char>(0xf0 | (ch >> 18));
    *p++ = static_cast<char>(0x80 | ((ch >> 12) & 0x3f));
    *p++ = static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
    *p++ = static_cast<char>(0x80 | (ch & 0x3f));
  }
  return p;
}

}  // namespace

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
  void noteLineStart(std::uint64_t pos) {
    if (atLineStart()) lineStarts.push_back({pos, cursorRow, arena.size(), currentSGR});
  }
  void forgetLineStarts() {
    lineStarts.clear();
    firstLineStart = 0;
    ++forgets;
  }
  void refreshShown();
  struct consumer;
  void printRun(std::string_view run);
  void print(char32_t ch);
  void lineFeed();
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
  void addSGR(std::string_view seq);
  std::uint32_t takeSGR();

  // Moving up, down or forward leaves a pending wrap from the column written
  // last; moving back, from where the cursor stands.
  void stepBackFromWrap() {
    if (pendingWrap) --cursorCol;
    pendingWrap = false;
  }
  void ensureRow(std::size_t r) {
    if (r < rows.size()) return;
    if (r == rows.size())
      rows.push_back({arena.size(), 0, 0});  // the next row down: by far the most common
    else
      rows.resize(r + 1, screenRow{arena.size(), 0, 0});
  }
  void limitPadding();
  screenCell* cellsAt(std::size_t col, std::size_t count);
  void blankBefore(screenRow& row, std::size_t col);
  static void cutRow(screenRow& row, std::size_t len) {
    row.len = std::min(row.len, len);
    if (row.len == 0) row.plain = true;
  }
  std::size_t rowLimit() const { return std::max(maxMovementRow, rows.size()); }
  std::size_t colLimit() const {
    return std::max(maxMovementCol, cursorRow < rows.size() ? rows[cursorRow].len : 0);
  }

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

void screenRenderer::virtualScreen::lineFeed() {
  ++cursorRow;
  ensureRow(cursorRow);
  cursorCol = 0;
  pendingWrap = false;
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
    case 'm':
      addSGR(seq);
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

void screenRenderer::virtualScreen::blankBefore(screenRow& row, std::size_t col) {
  screenCell* cells = arena.data() + row.start;
  std::fill(cells, cells + std::min(row.len, col), blankCell);
}

void screenRenderer::virtualScreen::addSGR(std::string_view seq) {
  if (currentSGR.len == 0) currentSGR.off = sgrPool.size();
  // The output must stay UTF-8, so bad bytes in a parameter become U+FFFD,
  // as they would anywhere else in the text.
  const bool ascii = std::all_of(seq.begin(), seq.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || isValidUTF8(seq))
    sgrPool.append(seq);
  else
    sgrPool.append(toValidUTF8(seq));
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

// Leaves the cursor where the character printed next needs no blanks before
// it once the screen is full of cells.
void screenRenderer::virtualScreen::limitPadding() {
  const std::size_t len = cursorRow < rows.size() ? rows[cursorRow].len : 0;
  if (cursorCol <= len) return;
  // Whether the gap is filled depends on the cells of the whole screen.
  if (cursorCol - len > maxLocalGap || arena.size() + maxLocalGap >= maxPaddedScreenCells) forgetLineStarts();
  const std::size_t room = arena.size() < maxPaddedScreenCells ? maxPaddedScreenCells - arena.size() : 0;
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

// Appends each retained row from first on as a line ended by "\n";
// lineEnds gets where each such line ends, rowEnds where the text of every
// row ends. out is sized once for all rows, retained or not (a cell of a
// plain row is one byte), then cut to what was written.
void screenRenderer::virtualScreen::renderRows(std::size_t first, std::string& out, std::vector<std::size_t>* lineEnds,
                                              std::vector<std::size_t>* rowEnds) const {
  std::size_t bound = 0;
  for (std::size_t r = first; r < rows.size(); ++r) bound += (rows[r].plain ? rows[r].len : rowBytes(rows[r])) + 1;
  const std::size_t at = out.size();
  out.resize(at + bound);
  char* const base = out.data();
  char* p = base + at;
  for (std::size_t r = first; r < rows.size(); ++r) {
    if (rows[r].len != 0) {
      char* const end = renderRow(rows[r], p);
      if (end != p && lineEnds) lineEnds->push_back(static_cast<std::size_t>(end - base));
      p = end;
    }
    if (rowEnds) rowEnds->push_back(static_cast<std::size_t>(p - base));
  }
  out.resize(static_cast<std::size_t>(p - base));
}

// The bytes of a row that is not plain, without its line feed.
std::size_t screenRenderer::virtualScreen::rowBytes(const screenRow& row) const {
  const screenCell* cells = arena.data() + row.start;
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < row.len; ++k)
    bytes += (cells[k].sgr != 0 ? sgrs[cells[k].sgr].len : 0) + utf8Length(cells[k].ch);
  return bytes;
}

// Writes the row and "\n" at p when the row is retained, and returns the end
// of what was written: the row is retained when it has a character other
// than white space (a NUL cell writes nothing) or an SGR sequence (which
// starts with ESC "[").
char* screenRenderer::virtualScreen::renderRow(const screenRow& row, char* p) const {
  const screenCell* cells = arena.data() + row.start;
  if (row.plain) {
    if (std::none_of(cells, cells + row.len, [](screenCell c) { return isInkASCII(c.ch); })) return p;
    for (std::size_t k = 0; k < row.len; ++k) p[k] = static_cast<char>(cells[k].ch);
    p[row.len] = '\n';
    return p + row.len + 1;
  }
  const bool keep = std::any_of(cells, cells + row.len, [](screenCell c) {
    return c.sgr != 0 || (c.ch < 0x80 ? isInkASCII(c.ch) : !isSpace(c.ch));
  });
  if (!keep) return p;
  for (std::size_t k = 0; k < row.len; ++k) {
    const screenCell c = cells[k];
    if (c.sgr != 0) {
      const span sgr = sgrs[c.sgr];
      std::memcpy(p, sgrPool.data() + sgr.off, sgr.len);
      p += sgr.len;
    }
    p = encodeUTF8(c.ch, p);
  }
  *p = '\n';
  return p + 1;
}

void screenRenderer::virtualScreen::pushScrollback() {
  renderRows(0, scrollback, &scrollEnds, nullptr);
  // Only the last lines are ever shown: drop the older ones now and then so
  // that a program redrawing its screen all the time keeps memory flat.
  if (scrollEnds.size() > 2 * maxScrollback) {
    const std::size_t drop = scrollEnds.size() - maxScrollback;
    const std::size_t cut = scrollEnds[drop - 1];
    scrollback.erase(0, cut);
    scrollEnds.erase(scrollEnds.begin(), scrollEnds.begin() + static_cast<std::ptrdiff_t>(drop));
    for (auto& e : scrollEnds) e -= cut;
  }
}

// Only the rows that changed since the last rendering are rendered again.
void screenRenderer::virtualScreen::refreshShown() {
  const std::size_t keep = std::min(cleanRows, shownEnds.size());
  shown.resize(keep > 0 ? shownEnds[keep - 1] : 0);
  shownEnds.resize(keep);
  renderRows(keep, shown, nullptr, &shownEnds);
  cleanRows = rows.size();
}

void screenRenderer::virtualScreen::appendRowsFrom(std::size_t first, std::string& out) {
  refreshShown();
  std::string_view rest = shown;
  if (first > 0) rest.remove_prefix(shownEnds[std::min(first, shownEnds.size()) - 1]);
  if (rest.empty()) return;
  if (!out.empty()) out.push_back('\n');
  out.append(rest);
  out.pop_back();  // no line feed after the last line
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
  if (cursorRow + 1 != rows.size()) return false;
  const screenRow& row = rows[cursorRow];
  return row.len == 0 && row.start == arena.size() && cursorCol == 0 && !pendingWrap;
}

void screenRenderer::virtualScreen::result(std::string& out) {
  std::string_view lastLines = scrollback;
  if (scrollEnds.size() > maxScrollback) lastLines.remove_prefix(scrollEnds[scrollEnds.size() - maxScrollback - 1]);
  refreshShown();
  out.reserve(lastLines.size() + shown.size());
  out.assign(lastLines);
  out.append(shown);
  if (!out.empty()) out.pop_back();  // no line feed after the last line
}

void screenRenderer::virtualScreen::reset(std::size_t textSize, int width, std::uint64_t start) {
  wrap = width >= 1;
  cols = wrap ? static_cast<std::size_t>(width) : 0;
  rows.clear();
  arena.clear();
  cursorRow = 0;
  cursorCol = 0;
  pendingWrap = false;
  saved = {};
  sgrPool.clear();
  sgrs.assign(1, span{});  // index 0 stands for "no SGR"
  currentSGR = {};
  scrollback.clear();
  scrollEnds.clear();
  shown.clear();
  shownEnds.clear();
  cleanRows = 0;
  lineStarts.assign(1, lineStart{start, 0, 0, span{}});  // an empty screen stands at a line start
  firstLineStart = 0;
  // Most output prints about one cell per byte; the pages are touched only
  // when cells are written, so a generous reservation costs little.
  arena.reserve(std::min<std::size_t>(textSize, std::size_t{1} << 22) + 64);
}

void screenRenderer::virtualScreen::copyFrom(const virtualScreen& other) {
  wrap = other.wrap;
  cols = other.cols;
  rows = other.rows;
  arena.assign(other.arena);
  cursorRow = other.cursorRow;
  cursorCol = other.cursorCol;
  pendingWrap = other.pendingWrap;
  saved = other.saved;
  sgrPool = other.sgrPool;
  sgrs = other.sgrs;
  currentSGR = other.currentSGR;
  scrollback = other.scrollback;
  scrollEnds = other.scrollEnds;
  shown = other.shown;
  shownEnds = other.shownEnds;
  cleanRows = other.cleanRows;
  lineStarts.clear();
  firstLineStart = 0;
  forgets = other.forgets;
}

void screenRenderer::virtualScreen::trim() {
  if (arena.highWater() > maxRetainedCells) arena.release();
  if (rows.capacity() > maxRetainedRows) std::vector<screenRow>().swap(rows);
  if (sgrs.capacity() > maxRetainedRows) std::vector<span>().swap(sgrs);
  if (sgrPool.capacity() > maxRetainedBytes) std::string().swap(sgrPool);
  if (scrollback.capacity() > maxRetainedBytes) std::string().swap(scrollback);
  if (scrollEnds.capacity() > maxRetainedRows) std::vector<std::size_t>().swap(scrollEnds);
  if (shown.capacity() > maxRetainedBytes) std::string().swap(shown);
  if (shownEnds.capacity() > maxRetainedRows) std::vector<std::size_t>().swap(shownEnds);
  if (lineStarts.capacity() > maxRetainedRows) std::vector<lineStart>().swap(lineStarts);
}

screenRenderer::screenRenderer() = default;
screenRenderer::~screenRenderer() = default;
screenRenderer::screenRenderer(screenRenderer&&) noexcept = default;
screenRenderer& screenRenderer::operator=(screenRenderer&&) noexcept = default;

void screenRenderer::render(std::string_view text, int cols, std::string& out) {
  if (!screen_) screen_ = std::make_unique<virtualScreen>();
  screen_->trim();
  if (tail_) tail_->trim();
  if (front_) front_->trim();
  cols_ = cols;
  seen_ = origin_ + text.size();
  restart(text, 0);
  out.clear();
  (void)showFrom(text, *screen_, 0, out);
}

void screenRenderer::renderGrown(std::string_view text, int cols, std::string& out) { renderSlid(text, 0, cols, out); }

void screenRenderer::renderSlid(std::string_view text, std::size_t cut, int cols, std::string& out) {
  origin_ += cut;
  if (!screen_ || cols != cols_ || origin_ + text.size() < seen_ || origin_ > replayed_) {
    render(text, cols, out);
    return;
  }
  seen_ = origin_ + text.size();
  replayed_ = origin_ + screen_->replay(text, static_cast<std::size_t>(replayed_ - origin_), false, origin_);
  out.clear();
  if (base_ == origin_) {
    (void)showFrom(text, *screen_, 0, out);
    return;
  }
  // The text starts inside what the screen replayed: its rows from the
  // first line start in the text on are the text's own.
  const lineStart* start = screen_->lineStartFrom(origin_);
  if (start != nullptr && start->pos - base_ > text.size()) {
    // The screen holds more than a text's worth before it: it starts again
    // there, so that its memory stays within a few texts. The line start
    // lives in the screen's own memory, which the trim may free: its place
    // is taken first.
    const auto from = static_cast<std::size_t>(start->pos - origin_);
    screen_->trim();
    restart(text, from);
    start = screen_->lineStartFrom(base_);
  }
  if (start == nullptr) {
    render(text, cols, out);
    return;
  }
  // The rows before the line start, rendered on their own, must leave the
  // same state as the screen had there.
  const auto frontLen = static_cast<std::size_t>(start->pos - origin_);
  if (!front_) front_ = std::make_unique<virtualScreen>();
  front_->reset(frontLen, cols_, origin_);
  if (front_->replay(text.substr(0, frontLen), 0, false, origin_) != frontLen ||
      (frontLen > 0 && !front_->atLineStart()) || front_->pendingSGR() != screen_->sgrText(start->sgr)) {
    render(text, cols, out);
    return;
  }
  const std::size_t frontCells = front_->cellsInUse();
  front_->result(out);
  if (!showFrom(text, *screen_, start->row, out, frontCells, start->cells, true)) render(text, cols, out);
}

// Starts the screen again, empty, at text[from], and replays the text from there.
void screenRenderer::restart(std::string_view text, std::size_t from) {
  base_ = origin_ + from;
  screen_->reset(text.size() - from, cols_, base_);
  replayed_ = origin_ + screen_->replay(text, from, false, origin_);
}

// Shows the text: out gets the rows of screen (all of it, scrollback
// included, unless rowsOnly), from row first on, after out's own lines.
// The rest of the text the screen has not replayed is shown as the end of
// a whole text would be, on a copy. With rowsOnly, out holds the rendering
// of the text before that row's line start, which took frontCells cells,
// and the screen used rowCells cells before it; false when the copy's rows
// no longer follow the line start, or when the cells could fill the room a
// whole rendering has for blanks, so that the two could differ.
bool screenRenderer::showFrom(std::string_view text, virtualScreen& screen, std::size_t first, std::string& out,
                              std::size_t frontCells, std::size_t rowCells, bool rowsOnly) {
  virtualScreen* shown = &screen;
  const auto rest = static_cast<std::size_t>(replayed_ - origin_);
  // A command cut short shows nothing; anything else that is undecided is
  // replayed as the end of the text.
  if (rest < text.size() && !(text[rest] == '\x1b' && scanEscape(text, rest).kind == escapeKind::osc)) {
    if (!tail_) tail_ = std::make_unique<virtualScreen>();
    tail_->copyFrom(screen);
    tail_->replay(text, rest, true, origin_);
    if (rowsOnly && tail_->forgotten() != screen.forgotten()) return false;
    shown = tail_.get();
  }
  if (!rowsOnly) {
    shown->result(out);
    return true;
  }
  if (frontCells + (shown->cellsInUse() - rowCells) + maxLocalGap >= maxPaddedScreenCells) return false;
  shown->appendRowsFrom(first, out);
  return true;
}

std::string processTerminalOutput(std::string_view text, int cols) {
  std::string out;
  screenRenderer().render(text, cols, out);
  return out;
}

}  // namespace textproc
