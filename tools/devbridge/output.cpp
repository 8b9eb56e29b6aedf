#include "output.h"

#include <unistd.h>

#include <string>

#include <google/protobuf/util/json_util.h>

namespace devbridge {

output::output(bool json, std::FILE* out, std::FILE* err)
    : json_(json), terminal_(::isatty(::fileno(out)) == 1), out_(out), err_(err) {}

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
  lineOpen_ = bytes.back() != '\n';
}

void output::note(std::string_view text) {
  settle();
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fputc('\n', err_);
  std::fflush(err_);
}

void output::settle() {
  if (lineOpen_ && terminal_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  lineOpen_ = false;
}

}  // namespace devbridge
