#include "process/parentwatch.h"

#include <climits>
#include <cstdlib>
#include <thread>

#include <signal.h>

#include "process/decimal.h"
#include "process/fatal.h"
#include "process/format.h"
#include "process/log.h"

namespace parentwatch {

std::optional<std::int64_t> parsePid(std::string_view value) {
  const auto pid = process::parseDecimal<std::int64_t>(value, process::plusSign::allowed);
  if (!pid || *pid <= 1) return std::nullopt;
  return pid;
}

bool isAlive(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void startWatcher(std::int64_t pid, std::function<void()> shutdown) {
  process::startThreadOrDie("the parent watch", [pid, shutdown = std::move(shutdown)] {
    // A parent that signal 0 cannot reach counts as gone, whichever way we wait.
    if (isAlive(pid) && waitForExit(pid) == exitWait::unsupported) {
      do std::this_thread::sleep_for(pollPeriod);
      while (isAlive(pid));
    }
    process::logf("parent process {} exited, shutting down", pid);
    // The orderly way ends the shells and their jobs, which the process
    // exit alone would leave to the terminal's hang-up (ignored by some).
    if (shutdown) {
      shutdown();
      std::this_thread::sleep_for(shutdownLimit);
      process::logLine("shutdown took too long, exiting");
    }
    process::exitNow(0);
  }).detach();
}

void StartFromEnv(const std::string& envKey, std::function<void()> shutdown) {
  const char* value = std::getenv(envKey.c_str());
  if (!value || *value == '\0') return;
  // A value that is no number at all is a mistake of whoever started us:
  // said, so that a sidecar that outlives its parent is explained. A pid of
  // 1 or less is a number, just not a parent to watch.
  if (!process::parseDecimal<std::int64_t>(value, process::plusSign::allowed)) {
    process::logf("warning: {} is not a process id: {}; the parent process is not watched", envKey,
                  process::logText(value));
    return;
  }
  if (const auto pid = parsePid(value)) {
    process::logf("watching parent process {}", *pid);
    startWatcher(*pid, std::move(shutdown));
  }
}

}  // namespace parentwatch
