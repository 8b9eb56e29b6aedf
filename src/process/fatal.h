// The one way the sidecar gives up: one log line, then the end of the
// process. Two kinds of failure take it:
//   - a start-up error (no usable shared folder, an address no dial could
//     reach): the line, then exit status 1;
//   - a failure that cannot happen once the sidecar runs, short of the
//     system running out of threads or descriptors (creating a thread or a
//     pipe): the sidecar cannot go on without what failed, so it aborts.
// Either way no exit handler or static destructor runs: threads already
// started (the signal reader, the parent watch) may still be using them.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <exception>
#include <string_view>
#include <thread>
#include <utility>

namespace process {

// Logs message and aborts.
[[noreturn]] void fatal(std::string_view message);

// Logs message and ends the process with status (exitNow).
[[noreturn]] void fatal(std::string_view message, int status);

// Logs "cannot start <what>: <reason>" and aborts.
[[noreturn]] void fatalStart(std::string_view what, std::string_view reason);

// A thread running fn. One that cannot be started is fatal (fatalStart).
template <typename Fn>
std::thread startThreadOrDie(std::string_view what, Fn&& fn) {
  try {
    return std::thread(std::forward<Fn>(fn));
  } catch (const std::exception& e) {
    fatalStart(what, e.what());
  }
}

}  // namespace process
