// The incremental controller: a screenRenderer renders a command's output
// again after every chunk of it, replaying only what it has to.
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
#include "textproc/screen.h"

#include <memory>

#include "textproc/escape.h"
#include "textproc/screen_state.h"

namespace textproc {

namespace {

bool isString(escapeKind kind) { return kind == escapeKind::osc || kind == escapeKind::string; }

}  // namespace

screenRenderer::screenRenderer() = default;
screenRenderer::~screenRenderer() = default;
screenRenderer::screenRenderer(screenRenderer&&) noexcept = default;
screenRenderer& screenRenderer::operator=(screenRenderer&&) noexcept = default;

void screenRenderer::render(std::string_view text, int cols, std::string& out, int rows) {
  if (!screen_) screen_ = std::make_unique<virtualScreen>();
  screen_->trim();
  if (tail_) tail_->trim();
  if (front_) front_->trim();
  cols_ = cols;
  rows_ = rows;
  seen_ = origin_ + text.size();
  restart(text, 0);
  out.clear();
  (void)showFrom(text, *screen_, 0, out);
}

void screenRenderer::renderGrown(std::string_view text, int cols, std::string& out, int rows) {
  renderSlid(text, 0, cols, out, rows);
}

void screenRenderer::renderSlid(std::string_view text, std::size_t cut, int cols, std::string& out, int rows) {
  origin_ += cut;
  if (!screen_ || cols != cols_ || rows != rows_ || origin_ + text.size() < seen_ || origin_ > replayed_) {
    render(text, cols, out, rows);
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
    render(text, cols, out, rows);
    return;
  }
  screen_->forgetShownBefore(start->row);
  // The rows before the line start, rendered on their own, must leave the
  // same state as the screen had there.
  const auto frontLen = static_cast<std::size_t>(start->pos - origin_);
  if (!front_) front_ = std::make_unique<virtualScreen>();
  front_->reset(frontLen, cols_, rows_, origin_);
  if (front_->replay(text.substr(0, frontLen), 0, false, origin_) != frontLen ||
      (frontLen > 0 && !front_->atLineStart()) || front_->pendingSGR() != screen_->sgrText(start->sgr)) {
    render(text, cols, out, rows);
    return;
  }
  const std::size_t frontCells = front_->cellsInUse();
  front_->result(out);
  if (!showFrom(text, *screen_, start->row, out, frontCells, start->cells, true)) render(text, cols, out, rows);
}

// Starts the screen again, empty, at text[from], and replays the text from there.
void screenRenderer::restart(std::string_view text, std::size_t from) {
  base_ = origin_ + from;
  screen_->reset(text.size() - from, cols_, rows_, base_);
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
  // A command or control string cut short shows nothing; anything else that
  // is undecided is replayed as the end of the text.
  if (rest < text.size() && !(text[rest] == '\x1b' && isString(scanEscape(text, rest).kind))) {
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

std::string processTerminalOutput(std::string_view text, int cols, int rows) {
  std::string out;
  screenRenderer().render(text, cols, out, rows);
  return out;
}

}  // namespace textproc
