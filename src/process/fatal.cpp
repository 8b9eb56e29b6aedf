/*
 * Both fatal forms log the line first; the aborting one flushes itself, while exitNow flushes
 * before ending the process.
 */
#include "process/fatal.h"

#include <cstdlib>

#include "process/log.h"

namespace process {

void fatal(std::string_view message) {
  logLine(message);
  flushLog();
  std::abort();
}

void fatal(std::string_view message, int status) {
  logLine(message);
  exitNow(status);
}

void fatalStart(std::string_view what, std::string_view reason) {
  fatal(fmt::format("cannot start {}: {}", what, reason));
}

}  // namespace process
