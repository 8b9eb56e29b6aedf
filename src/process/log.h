// The process-wide line logger. Every line goes to standard error and, once
// setupLogging has succeeded, to the daily log file; one line at a time
// under the logger's own lock. Standard error never blocks the caller: its
// own thread writes the lines, and a line that finds it backed up is
// dropped there (and counted in a line that follows) but still reaches the
// file. Whatever ends the process calls flushLog first.
//
// A line is "<date> <time> <message>\n": the local date as 2026/03/10 and
// the time as 14:03:07 before the log file is set up, 14:03:07.123456 after.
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

// Waits a moment for the lines logged so far to reach standard error; not
// for a standard error that has stopped taking them.
void flushLog();

// Ends the process at once with status, after flushLog: no exit handlers
// and no static destructors, which other threads may still be using.
[[noreturn]] void exitNow(int status);

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no file the process opens later takes their place (the log file opened as
// descriptor 2 would receive every line twice). Call first thing in main.
void openStandardDescriptors();

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// A destination behind standard error (the capped log file).
class logWriter {
 public:
  virtual ~logWriter() = default;
  // Returns the number of bytes taken and the error, if any.
  virtual std::pair<std::size_t, error> Write(std::string_view bytes) = 0;
};

// Sends every later line to w after standard error (nullptr: standard error
// only) and switches the time format to microseconds when asked.
void setLogDestination(logWriter* w, bool microseconds);

// Sees the message of every line logged while it lives (for tests).
class logObserver {
 public:
  explicit logObserver(std::function<void(std::string_view message)> fn);
  ~logObserver();
  logObserver(const logObserver&) = delete;
  logObserver& operator=(const logObserver&) = delete;

 private:
  std::function<void(std::string_view)> fn_;
};

}  // namespace process
