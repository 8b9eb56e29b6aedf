/*
 * Gives plain versions of the terminal emulation and prompt steps, built on vectors of lines and
 * fresh strings. processTerminalOutput decodes UTF-8 into code points and feeds them one at a time
 * to a screen model. That model keeps rows of cells, each cell carrying the SGR sequences received
 * before it, plus the history, the alternate screen and the saved lines. Afterwards the non-blank
 * rows are rendered and joined with line feeds. On the prompt side, stripShellPrompts marks prompt
 * lines with promptTag, the echo, rewrite and prepend functions act only on tagged lines, and
 * colorizePrompts removes every tag.
 */
#include "reference.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "textproc/filters.h"
#include "textproc/screen.h"
#include "unicode/unicode.h"

namespace textproc::reference {

namespace {

// Always returns at least one line: "" gives {""}, and "a\n" gives {"a", ""}. This makes join its
// inverse.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', start)) {
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  lines.emplace_back(s.substr(start));
  return lines;
}

// Lines are joined with "\n" between them and no final line feed.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Returns def for empty text, a lone sign, any non-digit or overflow. The limit is 2^63-1 for
// positive numbers and 2^63 for negative ones, so "-9223372036854775808" parses while
// "9223372036854775808" gives def.
std::int64_t parseParam(std::string_view s, std::int64_t def) {
  const bool negative = !s.empty() && s[0] == '-';
  std::size_t k = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (k == s.size()) return def;
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  std::uint64_t mag = 0;
  for (; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return def;
    const auto digit = static_cast<std::uint64_t>(s[k] - '0');
    // Checks that mag*10+digit stays within limit without computing a value that could overflow.
    if (mag > (limit - digit) / 10) return def;
    mag = mag * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(mag);
  // Negating 2^63 as an int64 would overflow, so that magnitude maps straight to INT64_MIN.
  return mag == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(mag);
}

// sgr holds the SGR sequences received since the previous printed character; render writes them
// just before ch.
struct cell {
  char32_t ch;
  std::string sgr;
};

using row = std::vector<cell>;

// A terminal's screen of height rows under its history, and the alternate
// screen; every operation row by row and cell by cell.
class screen {
 public:
  // Height is clamped to between 1 and 1024 rows, while cols is kept as given; a cols below 1
  // turns wrapping off. The scroll region starts as the whole screen.
  screen(int cols, int rows)
      : cols_(cols), height_(std::clamp<std::int64_t>(rows, 1, 1024)), marginBottom_(height_ - 1) {}

  void run(const std::u32string& cps) {
    for (std::size_t i = 0; i < cps.size();) i = step(cps, i);
  }

  // Only the lines saved by erase-display are capped, keeping the last 2000. While the alternate
  // screen is in use, the normal screen's history rows above mainTop_ come first, followed by
  // every row of the screen in use.
  std::string result() {
    auto lines = scrollback_;
    if (lines.size() > 2000) lines.erase(lines.begin(), lines.end() - 2000);
    if (alternate_) {
      for (const auto& line : render(mainRows_, 0, mainTop_)) lines.push_back(line);
    }
    for (const auto& line : render(rows_, 0, rows_.size())) lines.push_back(line);
    return join(lines);
  }

 private:
  // With cols below 1 nothing wraps, and a row grows as far as the text goes.
  bool wraps() const { return cols_ >= 1; }
  // The cursor's row counted from the screen's first row rather than from the start of rows_.
  std::int64_t onScreen() const { return row_ - top_; }
  bool inRegion() const { return onScreen() >= marginTop_ && onScreen() <= marginBottom_; }

  // Returns the index of the next code point to handle. An ESC that escape cannot parse falls
  // through and is stored as an ordinary cell.
  std::size_t step(const std::u32string& cps, std::size_t i) {
    const char32_t ch = cps[i];
    if (ch == '\n') {
      lineFeed();
      return i + 1;
    }
    if (ch == '\r') {
      col_ = 0;
      wrapNext_ = false;
      return i + 1;
    }
    if (ch == '\b') {
      if (col_ > 0) --col_;
      wrapNext_ = false;
      return i + 1;
    }
    if (ch == 0x18 || ch == 0x1a) return i + 1;  // CAN and SUB show nothing
    if (ch == 0x1b) {
      if (const auto end = escape(cps, i); end > i) return end;
    }
    // Wrapping is deferred: writing the last column only sets wrapNext_, and the line feed happens
    // when the next character arrives. So with cols=3, "abc\n" produces one row, not a row
    // followed by an empty one.
    if (wrapNext_) lineFeed();
    ensureCell(row_, col_);
    // The pending SGR is attached to this cell and then cleared, so each sequence is rendered
    // exactly once.
    rows_[row_][col_] = {ch, sgr_};
    sgr_.clear();
    ++col_;
    wrapNext_ = wraps() && col_ >= cols_;
    return i + 1;
  }

  void lineFeed() {
    index();
    col_ = 0;
    wrapNext_ = false;
  }

  // At the region's bottom the region scrolls. Otherwise the cursor moves down, except on the
  // screen's last row when that row lies outside the region.
  void index() {
    if (onScreen() == marginBottom_)
      scrollUp(1, true);
    else if (onScreen() + 1 < height_)
      ++row_;
    ensureRow(row_);
  }

  void reverseIndex() {
    if (onScreen() == marginTop_)
      scrollDown(1);
    else if (onScreen() > 0)
      --row_;
  }

  // The region's top row leaves it n times; on the normal screen it goes
  // to the end of the history (unless it is blank and keepBlank is false).
  void scrollUp(std::int64_t n, bool keepBlank) {
    // The screen-relative row is saved so the cursor keeps its place on screen while top_ advances
    // past new history.
    const std::int64_t screenRow = onScreen();
    ensureRow(top_ + marginBottom_);
    // At most the region's height of rows can leave; a larger n just blanks the whole region.
    for (std::int64_t k = 0; k < n && k <= marginBottom_ - marginTop_; ++k) {
      row leaving = rows_[top_ + marginTop_];
      rows_.erase(rows_.begin() + top_ + marginTop_);
      rows_.insert(rows_.begin() + top_ + marginBottom_, row());
      // On the alternate screen the departing row is discarded. So is a blank one when keepBlank
      // is false, as for CSI S; a line feed passes true. Any other row is inserted above top_ and
      // becomes history.
      if (alternate_ || (!keepBlank && leaving.empty())) continue;
      rows_.insert(rows_.begin() + top_, leaving);
      ++top_;
    }
    row_ = top_ + screenRow;
  }

  void scrollDown(std::int64_t n) { shiftDown(top_ + marginTop_, top_ + marginBottom_, n); }

  // first and last are indices into rows_; each pass drops row last and inserts an empty row at
  // first.
  void shiftDown(std::int64_t first, std::int64_t last, std::int64_t n) {
    ensureRow(last);
    for (std::int64_t k = 0; k < n && k <= last - first; ++k) {
      rows_.erase(rows_.begin() + last);
      rows_.insert(rows_.begin() + first, row());
    }
  }

  void shiftUp(std::int64_t first, std::int64_t last, std::int64_t n) {
    ensureRow(last);
    for (std::int64_t k = 0; k < n && k <= last - first; ++k) {
      rows_.erase(rows_.begin() + first);
      rows_.insert(rows_.begin() + last, row());
    }
  }

  // Insert-line and delete-line reach down to the region's bottom when the cursor is inside the
  // region, and otherwise to the screen's last row.
  std::int64_t linesBottom() const { return top_ + (inRegion() ? marginBottom_ : height_ - 1); }

  // Leaving first undoes any pending wrap. Entering copies the normal screen's rows and top aside
  // and starts an empty screen; leaving copies them back, so the alternate screen's content is
  // lost. The cursor keeps its screen row through the switch.
  void useAlternate(bool on, bool withCursor) {
    if (!on) stepBack();
    if (on == alternate_) {
      if (!on && withCursor && hasSavedAlt_) restore(savedAlt_);
      return;
    }
    const std::int64_t screenRow = onScreen();
    if (on) {
      if (withCursor) {
        // A pending wrap leaves col_ one past the last column, so the column that is saved is the
        // last one actually written.
        savedAlt_ = {screenRow, wrapNext_ ? col_ - 1 : col_};
        hasSavedAlt_ = true;
      }
      mainRows_ = rows_;
      mainTop_ = top_;
      rows_.clear();
      top_ = 0;
    } else {
      rows_ = mainRows_;
      top_ = mainTop_;
    }
    alternate_ = on;
    row_ = top_ + screenRow;
    ensureRow(row_);
    if (!on && withCursor && hasSavedAlt_) restore(savedAlt_);
  }

  // The end of the sequence at the ESC at i once applied, or i when the ESC
  // is printed.
  std::size_t escape(const std::u32string& cps, std::size_t i) {
    const std::size_t n = cps.size();
    if (i + 1 >= n) return i;
    const char32_t next = cps[i + 1];
    // CSI: bytes are scanned up to a final byte in 0x40..0x7e. If the text ends first, escape
    // returns i and the ESC is printed. If CAN or SUB comes first, the sequence is consumed with
    // no effect.
    if (next == '[') {
      std::size_t f = i + 2;
      while (f < n && !(cps[f] >= 0x40 && cps[f] <= 0x7e) && !isCancel(cps[f])) ++f;
      if (f == n) return i;
      if (!isCancel(cps[f]))
        csi(encode(cps.substr(i, f + 1 - i)), encode(cps.substr(i + 2, f - i - 2)), static_cast<char>(cps[f]));
      return f + 1;
    }
    // A command ends at BEL or ST, another control string at ST; CAN or SUB
    // cancel either; without an end it runs to the end of the text.
    if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
      for (std::size_t j = i + 2; j < n; ++j) {
        if (isCancel(cps[j]) || (cps[j] == 0x07 && next == ']')) return j + 1;
        if (cps[j] == 0x1b && j + 1 < n && cps[j + 1] == '\\') return j + 2;
      }
      return n;
    }
    // Any other escape: intermediates in 0x20..0x2f, then a final byte in 0x30..0x7e. Only ESC 7,
    // 8, D, E and M, without intermediates, do anything; a bad final byte makes the ESC print.
    std::size_t f = i + 1;
    while (f < n && cps[f] >= 0x20 && cps[f] <= 0x2f) ++f;
    if (f < n && isCancel(cps[f])) return f + 1;
    if (f == n || cps[f] < 0x30 || cps[f] > 0x7e) return i;
    if (f == i + 1) {
      switch (cps[f]) {
        case '7':
          save();
          break;
        case '8':
          restore(saved_);
          break;
        case 'D':
          index();
          break;
        case 'E':
          lineFeed();
          break;
        case 'M':
          reverseIndex();
          break;
        default:
          break;
      }
    }
    return f + 1;
  }

  // Brings a cursor with a pending wrap back onto the last column.
  void stepBack() {
    if (wrapNext_) --col_;
    wrapNext_ = false;
  }
  // Stores the position relative to the screen, so history growing above it does not move the
  // saved spot.
  void save() { saved_ = {onScreen(), wrapNext_ ? col_ - 1 : col_}; }
  void restore(std::pair<std::int64_t, std::int64_t> at) {
    row_ = top_ + at.first;
    col_ = at.second;
    ensureRow(row_);
    wrapNext_ = false;
  }
  // Clamped to the columns 0..cols-1 when wrapping, and otherwise only kept from going below 0.
  std::int64_t column(std::int64_t c) const { return std::max<std::int64_t>(wraps() ? std::min(c, cols_ - 1) : c, 0); }
  std::int64_t screenRowOf(std::int64_t r) const { return std::clamp<std::int64_t>(r, 0, height_ - 1); }

  // A missing parameter or a 0 counts as 1.
  static std::int64_t editCount(const std::string& param) { return std::max<std::int64_t>(parseParam(param, 1), 1); }

  // Does nothing at or past the end of the row. Cells pushed beyond max(cols, row length) are
  // dropped; without wrapping, the row can grow by at most 9999 cells per call.
  void insertCells(std::int64_t n) {
    if (row_ >= static_cast<std::int64_t>(rows_.size())) return;
    auto& line = rows_[row_];
    const auto len = static_cast<std::int64_t>(line.size());
    if (col_ >= len) return;
    const std::int64_t margin = cols_ >= 1 ? std::max<std::int64_t>(cols_, len) : len + std::min<std::int64_t>(n, 9999);
    for (std::int64_t k = 0; k < n && k < margin - col_; ++k) {
      line.insert(line.begin() + col_, cell{U' ', ""});
      if (static_cast<std::int64_t>(line.size()) > margin) line.pop_back();
    }
  }
  // Cells to the right move left, and no blanks are added at the end.
  void deleteCells(std::int64_t n) {
    if (row_ >= static_cast<std::int64_t>(rows_.size())) return;
    auto& line = rows_[row_];
    for (std::int64_t k = 0; k < n && col_ < static_cast<std::int64_t>(line.size()); ++k)
      line.erase(line.begin() + col_);
  }

  static bool isCancel(char32_t c) { return c == 0x18 || c == 0x1a; }
  // No private marker first, no intermediate bytes.
  static bool isPlain(const std::string& param) {
    if (!param.empty() && param[0] >= '<' && param[0] <= '?') return false;
    return std::none_of(param.begin(), param.end(), [](char c) { return c >= 0x20 && c <= 0x2f; });
  }

  static std::string encode(const std::u32string& cps) {
    std::string out;
    for (char32_t c : cps) unicode::appendRune(out, c);
    return out;
  }

  // parts always has at least one element, so parts[0] is safe to read even for an empty param.
  void csi(const std::string& seq, const std::string& param, char final) {
    const auto parts = splitAt(param, ';');
    switch (final) {
      case 'A':
      case 'B': {
        stepBack();
        // A negative count reverses the direction. -INT64_MIN would overflow, so it becomes
        // INT64_MAX.
        std::int64_t n = parseParam(param, 1);
        bool up = final == 'A';
        if (n < 0) {
          up = !up;
          n = n == INT64_MIN ? INT64_MAX : -n;
        }
        if (up) {
          // A cursor at or below the top margin stops there; one above the region stops at the
          // screen's first row.
          const std::int64_t edge = onScreen() >= marginTop_ ? marginTop_ : 0;
          row_ = top_ + std::max(edge, onScreen() - n);
        } else {
          const std::int64_t edge = onScreen() <= marginBottom_ ? marginBottom_ : height_ - 1;
          // n is compared with the distance left before anything is added, so a huge n stops at
          // the edge instead of overflowing onScreen()+n.
          row_ = top_ + (n >= edge - onScreen() ? edge : onScreen() + n);
          ensureRow(row_);
        }
        break;
      }
      case 'C': {
        stepBack();
        const std::int64_t n = parseParam(param, 1);
        // Adding n saturates at INT64_MAX, and column then clamps the result into the row.
        col_ = column(n >= 0 ? (n >= INT64_MAX - col_ ? INT64_MAX : col_ + n) : col_ + n);
        break;
      }
      case 'D': {
        wrapNext_ = false;
        const std::int64_t n = parseParam(param, 1);
        col_ = column(n >= 0 ? col_ - n : (n == INT64_MIN ? INT64_MAX : col_ - n));
        break;
      }
      case 'G':
        wrapNext_ = false;
        col_ = column(parseParam(param, 1) - 1);
        break;
      case 'H':
      case 'f':
        wrapNext_ = false;
        // Parameters are 1-based and clamped to the screen, and the row is relative to top_, so
        // history cannot be addressed.
        row_ = top_ + screenRowOf(parseParam(parts[0], 1) - 1);
        ensureRow(row_);
        col_ = column((parts.size() >= 2 ? parseParam(parts[1], 1) : 1) - 1);
        break;
      case 'd':
        row_ = top_ + screenRowOf(parseParam(param, 1) - 1);
        ensureRow(row_);
        break;
      case 'L':
        shiftDown(row_, linesBottom(), editCount(param));
        break;
      case 'M':
        shiftUp(row_, linesBottom(), editCount(param));
        break;
      case '@':
        insertCells(editCount(param));
        break;
      case 'P':
        deleteCells(editCount(param));
        break;
      case 's':
        // Only the forms without parameters save or restore the cursor.
        if (param.empty()) save();
        break;
      case 'u':
        if (param.empty()) restore(saved_);
        break;
      case 'J':
        ensureRow(row_);
        eraseDisplay(parseParam(param, 0));
        break;
      case 'K':
        ensureRow(row_);
        eraseLine(parseParam(param, 0));
        break;
      case 'm':
        // Sequences accumulate in sgr_ until the next printed character takes them.
        if (isPlain(param)) sgr_ += seq;
        break;
      case 'r':
        if (isPlain(param)) {
          // The region must span at least two rows; "\x1b[5;3r" is ignored. A missing lower bound
          // means the last row, and an accepted region homes the cursor.
          const std::int64_t upper = screenRowOf(parseParam(parts[0], 1) - 1);
          const std::int64_t lower = screenRowOf((parts.size() >= 2 ? parseParam(parts[1], height_) : height_) - 1);
          if (upper < lower) {
            marginTop_ = upper;
            marginBottom_ = lower;
            restore({0, 0});
          }
        }
        break;
      case 'S':
        if (isPlain(param)) scrollUp(editCount(param), false);
        break;
      case 'T':
        // Scrolling down needs a single parameter.
        if (isPlain(param) && parts.size() == 1) scrollDown(editCount(param));
        break;
      case 'h':
      case 'l':
        // Private modes may be listed with ";". 1049 also saves the cursor on entry and restores
        // it on exit, while 47 and 1047 only switch screens.
        if (!param.empty() && param[0] == '?') {
          for (const auto& mode : splitAt(param.substr(1), ';')) {
            const auto m = parseParam(mode, 0);
            if (m == 1049 || m == 1047 || m == 47) useAlternate(final == 'h', m == 1049);
          }
        }
        break;
      default:
        break;
    }
  }

  // Always returns at least one part: "" gives {""}, and "a;" gives {"a", ""}.
  static std::vector<std::string> splitAt(const std::string& s, char c) {
    std::vector<std::string> parts(1);
    for (char b : s) {
      if (b == c)
        parts.emplace_back();
      else
        parts.back() += b;
    }
    return parts;
  }

  // Needs rows_[row_] to exist; csi calls ensureRow first. Mode 0 cuts the row at the cursor and
  // drops every row below it. Mode 1 blanks everything before the cursor. Modes 2 and 3 move the
  // normal screen's rendered rows, history included, into scrollback_, then empty the screen and
  // home the cursor.
  void eraseDisplay(std::int64_t n) {
    auto& line = rows_[row_];
    if (n == 0) {
      if (static_cast<std::int64_t>(line.size()) > col_) line.resize(col_);
      rows_.resize(row_ + 1);
    } else if (n == 1) {
      for (std::int64_t r = top_; r < row_; ++r) rows_[r].clear();
      blankBefore(line);
    } else if (n == 2 || n == 3) {
      if (!alternate_) {
        for (auto& l : render(rows_, 0, rows_.size())) scrollback_.push_back(l);
      }
      rows_.clear();
      top_ = 0;
      row_ = col_ = 0;
      wrapNext_ = false;
    }
  }

  // Mode 0 cuts the row at the cursor, mode 1 blanks the cells before the cursor but not the
  // cursor's own cell, and mode 2 empties the row.
  void eraseLine(std::int64_t n) {
    auto& line = rows_[row_];
    if (n == 0 && static_cast<std::int64_t>(line.size()) > col_) line.resize(col_);
    if (n == 1) blankBefore(line);
    if (n == 2) line.clear();
  }

  void blankBefore(row& line) const {
    for (std::int64_t c = 0; c < col_ && c < static_cast<std::int64_t>(line.size()); ++c) line[c] = {U' ', ""};
  }

  void ensureRow(std::int64_t r) {
    while (static_cast<std::int64_t>(rows_.size()) <= r) rows_.emplace_back();
  }

  void ensureCell(std::int64_t r, std::int64_t c) {
    ensureRow(r);
    while (static_cast<std::int64_t>(rows_[r].size()) <= c) rows_[r].push_back({U' ', ""});
  }

  // Rows with no cells are skipped, and cells whose ch is 0 add only their SGR.
  static std::vector<std::string> render(const std::vector<row>& rows, std::size_t from, std::size_t to) {
    std::vector<std::string> lines;
    for (std::size_t k = from; k < to && k < rows.size(); ++k) {
      const auto& r = rows[k];
      if (r.empty()) continue;
      std::string line;
      for (const auto& c : r) {
        line += c.sgr;
        if (c.ch != 0) unicode::appendRune(line, c.ch);
      }
      // Rows showing only spaces are dropped, unless they carry an escape sequence, which keeps
      // colour-only lines.
      if (!unicode::trimSpace(line).empty() || contains(line, "\x1b[")) lines.push_back(line);
    }
    return lines;
  }

  const std::int64_t cols_;
  const std::int64_t height_;
  std::vector<row> rows_;      // the screen in use, under the normal screen's history
  std::int64_t top_ = 0;       // the screen's first row in rows_
  std::vector<row> mainRows_;  // the normal screen while the alternate one is in use
  std::int64_t mainTop_ = 0;
  bool alternate_ = false;
  // Rendered lines saved when the normal screen was erased with mode 2 or 3.
  std::vector<std::string> scrollback_;
  std::int64_t row_ = 0;
  std::int64_t col_ = 0;
  std::int64_t marginTop_ = 0;
  // Set in the constructor to the last screen row.
  std::int64_t marginBottom_;
  // SGR sequences waiting for the next printed cell.
  std::string sgr_;
  // Set after the last column is written; the next printed character first feeds a line.
  bool wrapNext_ = false;
  // Screen row and column saved by ESC 7 or CSI s.
  std::pair<std::int64_t, std::int64_t> saved_{0, 0};
  // Cursor saved on entering the alternate screen through mode 1049, and restored on leaving it.
  std::pair<std::int64_t, std::int64_t> savedAlt_{0, 0};
  bool hasSavedAlt_ = false;
};

// Needs sep.pos >= 0; returns what follows the separator.
std::string_view typedAfter(std::string_view line, const promptSeparator& sep) {
  return line.substr(static_cast<std::size_t>(sep.pos) + sep.sep.size());
}

bool isBlank(std::string_view s) { return unicode::trimSpace(s).empty(); }

}  // namespace

// Empty text gives empty text. Otherwise each rune is decoded and the index advances by the width
// decodeRune reports.
std::string processTerminalOutput(std::string_view text, int cols, int rows) {
  if (text.empty()) return {};
  std::u32string cps;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decodeRune(text, i);
    cps += d.rune;
    i += d.width;
  }
  screen s(cols, rows);
  s.run(cps);
  return s.result();
}

namespace {

// A tagged line has promptTag as its first byte.
bool isTagged(std::string_view line) { return !line.empty() && line.front() == promptTag; }

// After colours are stripped, any byte above space other than DEL counts, including the bytes of
// multi-byte characters.
bool showsSomething(const std::string& text) {
  const auto shown = stripANSI(text);
  return std::any_of(shown.begin(), shown.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f;
  });
}

// A line of only blanks and tabs becomes empty.
void trimBlanksAndTabsRight(std::string& line) {
  const auto end = line.find_last_not_of(" \t");
  line.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

// Lines without the marker are kept unless blank. For a marker line, the text before the marker
// either becomes an output line of its own or stays in front of the prompt body. The body is
// tagged unless it is blank, so a line holding only the marker disappears.
promptScan stripShellPrompts(std::string_view text, std::string_view marker, std::string exitCode, int promptCount) {
  if (text.empty()) return {std::string(text), exitCode, promptCount};
  std::vector<std::string> kept;
  for (const auto& line : split(text)) {
    const auto at = line.find(marker);
    if (at == std::string::npos) {
      if (!isBlank(line)) kept.push_back(line);
      continue;
    }
    // The output's line before the prompt loses the blanks at its end.
    if (!kept.empty() && !isTagged(kept.back())) trimBlanksAndTabsRight(kept.back());
    // A CAN directly before the marker is dropped. A prefix with visible text, such as "a ",
    // becomes the output line "a". One holding only colours, like "\x1b[1m", stays in front of the
    // prompt.
    std::string prefix = line.substr(0, at);
    if (!prefix.empty() && prefix.back() == cancelCharacter) prefix.pop_back();
    if (showsSomething(prefix)) {
      trimBlanksAndTabsRight(prefix);
      kept.push_back(prefix);
      prefix.clear();
    }
    const auto rest = line.substr(at + marker.size());
    const auto end = rest.find("__");
    std::string body = prefix;
    if (end == std::string::npos) {
      body += rest;
    } else {
      const auto statusPart = rest.substr(0, end);
      // The status is the leading digits of the part before "__": "12x" gives "12", and "-1" gives
      // "", which does not count.
      const auto status = statusPart.substr(0, statusPart.find_first_not_of("0123456789"));
      const auto after = rest.substr(end + 2);
      // Only a prompt that has reached "$ " updates exitCode and the count; an unfinished "~/pr"
      // does neither.
      if (!status.empty() && contains(after, "$ ")) {
        exitCode = status;
        ++promptCount;
      }
      body += after;
    }
    if (!isBlank(body)) kept.push_back(promptTag + body);
  }
  return {join(kept), exitCode, promptCount};
}

// A first pass decides whether any tagged line shows the command. The second pass drops blank
// lines, the Write-Output probe, and, only if that pass found one, lines whose trimmed text equals
// either command. Kept lines remain untrimmed.
std::string stripInjectedEcho(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty()) return {};
  const auto lines = split(text);
  const bool hasPromptWithCommand = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return isTagged(line) && looksLikePromptCommand(line, command, actualCommand);
  });
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    const auto trimmed = unicode::trimSpace(line);
    if (trimmed.empty()) continue;
    if (contains(trimmed, "Write-Output") && contains(trimmed, "Get-Location")) continue;
    if (hasPromptWithCommand && (trimmed == actualCommand || trimmed == command)) continue;
    kept.push_back(line);
  }
  return join(kept);
}

// Stops after the first tagged line that has something typed and looks like the command.
// Everything after its separator is replaced with command.
std::string rewritePromptLine(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty() || command.empty()) return std::string(text);
  auto lines = split(text);
  for (auto& line : lines) {
    if (!isTagged(line)) continue;
    const auto sep = findPromptSeparator(line);
    if (sep.pos < 0 || isBlank(typedAfter(line, sep))) continue;
    if (!looksLikePromptCommand(line, command, actualCommand)) continue;
    line = line.substr(0, static_cast<std::size_t>(sep.pos) + sep.sep.size()) + std::string(command);
    break;
  }
  return join(lines);
}

// The first non-blank line must be untagged and, trimmed, equal to either command. Searching
// upward from the end for a tagged prompt with nothing typed, "ls\na.txt\n" + promptTag + "~/proj$
// " turns its first line into promptTag + "~/proj$ ls", tag included.
std::string prependPromptToCommand(std::string_view text, std::string_view command, std::string_view actualCommand) {
  if (text.empty() || command.empty()) return std::string(text);
  auto lines = split(text);
  std::size_t first = 0;
  while (first < lines.size() && isBlank(lines[first])) ++first;
  if (first == lines.size() || isTagged(lines[first])) return std::string(text);
  const auto echoed = unicode::trimSpace(lines[first]);
  if (echoed != command && echoed != actualCommand) return std::string(text);
  // first is below lines.size() here, so the loop starts at a valid index and never reaches first
  // itself.
  for (std::size_t j = lines.size() - 1; j > first; --j) {
    if (!isTagged(lines[j])) continue;
    const auto sep = findPromptSeparator(lines[j]);
    if (sep.pos < 0 || !isBlank(typedAfter(lines[j], sep))) continue;
    auto prompt = lines[j];
    trimBlanksAndTabsRight(prompt);
    lines[first] = prompt + " " + std::string(command);
    return join(lines);
  }
  return std::string(text);
}

// Every tagged line loses its tag. A line whose first separator is missing, or whose text before
// that separator is not a path, keeps its original colours. A matching line is rebuilt from the
// escape-free text, with green around the prompt through its separator.
std::string colorizePrompts(std::string_view text) {
  if (text.empty()) return {};
  auto lines = split(text);
  for (auto& line : lines) {
    if (!isTagged(line)) continue;
    line.erase(0, 1);
    const auto clean = stripANSI(line);
    const auto sep = findFirstPromptSeparator(clean);
    if (sep.pos < 0) continue;
    if (!looksLikePromptPath(unicode::trimSpace(std::string_view(clean).substr(0, static_cast<std::size_t>(sep.pos)))))
      continue;
    const auto split = static_cast<std::size_t>(sep.pos) + sep.sep.size();
    line = "\x1b[32m" + clean.substr(0, split) + "\x1b[0m" + clean.substr(split);
  }
  return join(lines);
}

}  // namespace textproc::reference
