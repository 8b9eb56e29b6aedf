// The screen's rows rendered as lines: a row that holds only ASCII without
// colours (the common case) renders with a plain byte copy, the output is
// sized once for the longest the lines can be and cut to what was written,
// and only the rows that changed since the last rendering are rendered
// again. Full-screen erases move the rendered screen into the scrollback,
// of which the last 2000 lines are shown; the history of the normal screen
// shows above the alternate one while that is in use.
#include <algorithm>
#include <cstring>

#include "textproc/screen_state.h"
#include "unicode/unicode.h"

namespace textproc {

namespace {

constexpr std::size_t maxScrollback = 2000;

// An ASCII character that is neither white space nor NUL.
bool isInkASCII(char32_t ch) { return ch > 0x20 || (ch != 0 && ch < 0x09) || (ch > 0x0d && ch < 0x20); }

// A NUL cell renders as nothing.
std::size_t utf8Length(char32_t ch) { return ch == 0 ? 0 : unicode::encodedLength(ch); }

// Cells hold only valid scalar values, so no check is needed here.
char* encodeUTF8(char32_t ch, char* p) { return ch == 0 ? p : unicode::encodeRune(ch, p); }

}  // namespace

// Appends each retained row from first to before end as a line ended by "\n";
// lineEnds gets where each such line ends, rowEnds where the text of every
// row ends. out is sized once for all rows, retained or not (a cell of a
// plain row is one byte), then cut to what was written.
void screenRenderer::virtualScreen::renderRows(std::size_t first, std::size_t end, std::string& out,
                                               std::vector<std::size_t>* lineEnds,
                                               std::vector<std::size_t>* rowEnds) const {
  std::size_t bound = 0;
  for (std::size_t r = first; r < end; ++r) bound += (rows[r].plain ? rows[r].len : rowBytes(rows[r])) + 1;
  const std::size_t at = out.size();
  out.resize(at + bound);
  char* const base = out.data();
  char* p = base + at;
  for (std::size_t r = first; r < end; ++r) {
    if (rows[r].len != 0) {
      char* const rowEnd = renderRow(rows[r], p);
      if (rowEnd != p && lineEnds) lineEnds->push_back(static_cast<std::size_t>(rowEnd - base));
      p = rowEnd;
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
    return c.sgr != 0 || (c.ch < 0x80 ? isInkASCII(c.ch) : !unicode::isSpace(c.ch));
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

// The screen's rendering, history included (whose rows are only there),
// goes into the scrollback, each row that shows something as a line.
void screenRenderer::virtualScreen::pushScrollback() {
  refreshShown();
  const std::size_t at = scrollback.size();
  scrollback.append(shown);
  std::size_t last = 0;
  for (const std::size_t end : shownEnds) {
    if (end != last) scrollEnds.push_back(at + end);
    last = end;
  }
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
void screenRenderer::virtualScreen::refreshShown() { renderShownTo(rows.size()); }

// The rows before end are rendered in shown, and those after it are to be
// rendered again.
void screenRenderer::virtualScreen::renderShownTo(std::size_t end) {
  const std::size_t keep = std::min(cleanRows, shownRows());
  shown.resize(keep > shownFrom ? shownEnds[keep - 1 - shownFrom] : 0);
  shownEnds.resize(keep - shownFrom);
  renderRows(keep, end, shown, nullptr, &shownEnds);
  cleanRows = end;
}

void screenRenderer::virtualScreen::forgetShownBefore(std::size_t row) {
  if (onAlternate) return;
  const std::size_t upTo = std::min({row, rows.dropped(), shownRows()});
  if (upTo <= shownFrom) return;
  const std::size_t cut = shownEnds[upTo - 1 - shownFrom];
  // Moving what is kept down costs a few bytes for each byte of new output
  // when it waits for a quarter of it to be gone.
  if (4 * cut < shown.size()) return;
  shown.erase(0, cut);
  shownEnds.erase(shownEnds.begin(), shownEnds.begin() + static_cast<std::ptrdiff_t>(upTo - shownFrom));
  for (auto& end : shownEnds) end -= cut;
  shownFrom = upTo;
}

// The history rows, which no longer change, are kept as their rendering:
// their rows and cells go.
void screenRenderer::virtualScreen::freezeHistory() {
  const std::size_t history = std::min(top, rows.size());  // the rows below the cursor may not exist yet
  if (std::min(cleanRows, shownRows()) < history) renderShownTo(history);
  rows.dropFront(history);
  compactCells();
}

void screenRenderer::virtualScreen::appendRowsFrom(std::size_t first, std::string& out) {
  refreshShown();
  std::string_view rest = shown;
  if (first > shownFrom) rest.remove_prefix(shownEnds[std::min(first, shownRows()) - 1 - shownFrom]);
  if (rest.empty()) return;
  if (!out.empty()) out.push_back('\n');
  out.append(rest);
  out.pop_back();  // no line feed after the last line
}

void screenRenderer::virtualScreen::result(std::string& out) {
  std::string_view lastLines = scrollback;
  if (scrollEnds.size() > maxScrollback) lastLines.remove_prefix(scrollEnds[scrollEnds.size() - maxScrollback - 1]);
  // On the alternate screen, the normal screen's history shows above it.
  std::string_view history;
  if (onAlternate && hidden.top > hidden.shownFrom)
    history = std::string_view(hidden.shown).substr(0, hidden.shownEnds[hidden.top - 1 - hidden.shownFrom]);
  refreshShown();
  out.reserve(lastLines.size() + history.size() + shown.size());
  out.assign(lastLines);
  out.append(history);
  out.append(shown);
  if (!out.empty()) out.pop_back();  // no line feed after the last line
}

}  // namespace textproc
