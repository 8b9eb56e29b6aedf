#include "process/parentwatch.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>

#include <signal.h>

#include "process/log.h"

namespace parentwatch {

std::optional<std::int64_t> parsePid(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t pid = 0;
  const auto* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, pid);
  if (ec != std::errc{} || ptr != end || pid <= 1) return std::nullopt;
  return pid;
}

bool isAlive(std::int64_t pid) {
  if (pid <= 1 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void startWatcher(std::int64_t pid) {
  std::thread([pid] {
    // A parent that signal 0 cannot reach counts as gone, whichever way we wait.
    if (isAlive(pid) && waitForExit(pid) == exitWait::unsupported) {
      do std::this_thread::sleep_for(pollPeriod);
      while (isAlive(pid));
    }
    process::logf("parent process {} exited, shutting down", pid);
    std::_Exit(0);
  }).detach();
}

void StartFromEnv(const std::string& envKey) {
  const char* value = std::getenv(envKey.c_str());
  if (!value) return;
  if (const auto pid = parsePid(value)) startWatcher(*pid);
}

}  // namespace parentwatch
