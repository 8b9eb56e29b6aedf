// Where the console prints: results on standard output, problems on
// standard error, and with --json every reply as one JSON object per line
// (protobuf's JSON form: schema field names, 64-bit numbers as strings,
// bytes in base64, fields at their default value left out).
//
// A command that streams draws a block of lines that its next draw
// replaces: the cursor goes back up over the block, which is erased and
// drawn anew. Only the rows that fit in the window are drawn, each line
// clipped to one row, since the cursor cannot go back up over rows that
// have scrolled off the screen. Anything else printed in between leaves the
// block on the screen as it is.
//
// Thread safety: one thread (the console's).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace devbridge {

class output {
 public:
  output(bool json, std::FILE* out, std::FILE* err);

  bool json() const { return json_; }
  // Standard output is a terminal: a command that streams may redraw its
  // lines in place there, and prints only settled lines elsewhere.
  bool terminal() const { return terminal_; }
  // A terminal that understands escape sequences (TERM is set and not
  // "dumb"): colours show, and draw() may be used.
  bool redraws() const { return redraws_; }

  void message(const google::protobuf::Message& reply);  // one JSON line
  void line(std::string_view text);                      // a result line
  void data(std::string_view bytes);                     // bytes as they are
  void note(std::string_view text);                      // a line on standard error: a problem, or news of the session
  // Before a prompt: ends unterminated data with a line feed on a terminal.
  void settle();

  // Replaces the block drawn last with the last lines that fit in the
  // window, and status (when not empty) on a row below them.
  void draw(const std::vector<std::string>& lines, std::string_view status = {});
  // Erases the block drawn last, leaving the cursor where it began.
  void erase();

 private:
  bool json_;
  bool terminal_;
  bool redraws_;
  std::size_t drawn_ = 0;  // rows of the block drawn last, the cursor just below them
  bool lineOpen_ = false;  // the last data did not end with a line feed
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace devbridge
