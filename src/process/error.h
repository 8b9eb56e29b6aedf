// A failure carried as a value. An empty error means success; message() is
// the text a log line prints for it.
//
// Thread safety: a value type; distinct objects may be used from any thread.
#pragma once

#include <string>
#include <string_view>

namespace process {

class error {
 public:
  error() = default;
  explicit error(std::string message) : message_(std::move(message)), set_(true) {}

  // The host's text for an errno value, first letter in lower case.
  static error fromErrno(int err);

  // "context: message", the way a wrapping error prints.
  [[nodiscard]] error wrap(std::string_view context) const;

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// strerror(err) with its first letter in lower case ("no such file or directory").
std::string errnoText(int err);

}  // namespace process
