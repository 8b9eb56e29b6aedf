// The process-wide line logger. Every line goes to standard error and then,
// once setupLogging has succeeded, to the daily log file; one line at a time
// under the logger's own lock.
//
// A line is "<date> <time> <message>\n": the local date as 2026/03/10 and
// the time as 14:03:07 before the log file is set up, 14:03:07.123456 after.
// A line whose write to standard error fails does not reach the file either.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "process/error.h"

namespace process {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// A destination behind standard error (the capped log file).
class logWriter {
 public:
  virtual ~logWriter() = default;
  // Returns the number of bytes taken and the error, if any.
  virtual std::pair<std::size_t, Error> Write(std::string_view bytes) = 0;
};

// Sends every later line to w after standard error (nullptr: standard error
// only) and switches the time format to microseconds when asked.
void setLogDestination(logWriter* w, bool microseconds);

// Sees the message of every line logged while it lives (for tests).
class LogObserver {
 public:
  explicit LogObserver(std::function<void(std::string_view message)> fn);
  ~LogObserver();
  LogObserver(const LogObserver&) = delete;
  LogObserver& operator=(const LogObserver&) = delete;

 private:
  std::function<void(std::string_view)> fn_;
};

}  // namespace process
