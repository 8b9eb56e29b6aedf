// Where the console prints: results on standard output, problems on
// standard error, and with --json every reply as one JSON object per line
// (protobuf's JSON form: schema field names, 64-bit numbers as strings,
// bytes in base64, fields at their default value left out).
//
// Thread safety: one thread (the console's).
#pragma once

#include <cstdio>
#include <string_view>

#include <google/protobuf/message.h>

namespace devbridge {

class output {
 public:
  output(bool json, std::FILE* out, std::FILE* err);

  bool json() const { return json_; }
  // Standard output is a terminal: a command that streams may redraw its
  // lines in place there, and prints only settled lines elsewhere.
  bool terminal() const { return terminal_; }

  void message(const google::protobuf::Message& reply);  // one JSON line
  void line(std::string_view text);                      // a result line
  void data(std::string_view bytes);                     // bytes as they are
  void note(std::string_view text);  // a line on standard error: a problem, or news of the session
  // Before a prompt: ends unterminated data with a line feed on a terminal.
  void settle();

 private:
  bool json_;
  bool terminal_;
  bool lineOpen_ = false;  // the last data did not end with a line feed
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace devbridge
