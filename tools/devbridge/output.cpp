/*
 * Writes replies and result lines to out and notes to err, and on a terminal redraws a block of
 * streaming lines in place. lineOpen_ records that raw data left a line unterminated. drawn_
 * counts the rows of the last block, which draw() and erase() climb back over. line(), note() and
 * message() settle first, which resets both before ordinary text prints.
 */
#include "output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <google/protobuf/util/json_util.h>

#include "terminal_format.h"

namespace devbridge {
namespace {

bool movesCursor() {
  const char* term = std::getenv("TERM");
  return term && *term && std::string_view(term) != "dumb";
}

struct windowSize {
  std::size_t cols = 80;
  std::size_t rows = 24;
};

windowSize sizeOf(std::FILE* f) {
  winsize w{};
  // Falls back to 80 by 24 when the stream is not a terminal or the size reads as zero, so draw()
  // always has at least one row and one column.
  if (::ioctl(::fileno(f), TIOCGWINSZ, &w) != 0 || w.ws_col == 0 || w.ws_row == 0) return {};
  return {w.ws_col, w.ws_row};
}

// Back to the first row of the block ("\r", cursor up), then erase to the
// end of the screen.
std::string eraseSequence(std::size_t rows) {
  return rows == 0 ? std::string() : fmt::format("\r\x1b[{}A\x1b[J", rows);
}

}  // namespace

output::output(bool json, std::FILE* out, std::FILE* err)
    : json_(json),
      terminal_(::isatty(::fileno(out)) == 1),
      redraws_(terminal_ && movesCursor()),
      out_(out),
      err_(err) {}

void output::message(const google::protobuf::Message& reply) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string text;
  const auto status = google::protobuf::util::MessageToJsonString(reply, &text, options);
  if (!status.ok()) {
    note("cannot print the reply as JSON: " + std::string(status.message()));
    return;
  }
  line(text);
}

void output::line(std::string_view text) {
  settle();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void output::data(std::string_view bytes) {
  if (bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
  // Raw bytes may have scrolled the block away, so drawn_ is cleared and the next draw starts
  // below them without erasing upward.
  lineOpen_ = bytes.back() != '\n';
  drawn_ = 0;
}

void output::note(std::string_view text) {
  settle();
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fputc('\n', err_);
  std::fflush(err_);
}

void output::settle() {
  // The line feed is added only on a terminal, so piped data stays exactly as received.
  if (lineOpen_ && terminal_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  lineOpen_ = false;
  drawn_ = 0;
}

void output::draw(const std::vector<std::string>& lines, std::string_view status) {
  if (lineOpen_) settle();
  const auto window = sizeOf(out_);
  // A row stays free for the cursor, and the last column for a terminal
  // that wraps as soon as a row is full.
  const std::size_t statusRows = status.empty() ? 0 : 1;
  // With 24 rows and a status, 24-1-1 = 22 lines fit; in a one-row window the min keeps the
  // subtraction at 0 and max raises fit to 1.
  const auto fit = std::max<std::size_t>(window.rows - 1 - std::min(statusRows, window.rows - 1), 1);
  const auto cols = std::max<std::size_t>(window.cols - 1, 1);
  const auto from = lines.size() > fit ? lines.size() - fit : 0;
  auto text = eraseSequence(drawn_);
  for (auto i = from; i < lines.size(); ++i) text.append(clipLine(lines[i], cols)).push_back('\n');
  // Dim, so that it does not pass for the command's output.
  if (statusRows) text.append("\x1b[2m").append(clipLine(status, cols)).append("\x1b[0m\n");
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  // Counts the rows written: 22 lines plus the status row gives 23, which the next eraseSequence
  // moves up over.
  drawn_ = lines.size() - from + statusRows;
}

void output::erase() {
  const auto text = eraseSequence(drawn_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  drawn_ = 0;
}

}  // namespace devbridge
