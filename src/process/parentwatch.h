// Ends the process when the parent process (the desktop application) is
// gone: a task tests the pid every 2 s and exits with status 0 at once,
// running none of the shutdown steps.
//
// Thread safety: StartFromEnv runs once at start-up; the watcher thread
// touches nothing but the logger and the process exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parentwatch {

// Starts the watcher when the variable holds a decimal pid above 1; does
// nothing, silently, otherwise.
void StartFromEnv(const std::string& envKey);

// Tests pid every 2 s, the first test one period after the start.
void startWatcher(std::int64_t pid);

// True when pid > 1 and signal 0 can be sent to it; any failure is "gone".
bool isAlive(std::int64_t pid);

// The pid a PARENT_PID value names: an optional sign and decimal digits
// within the signed 64-bit range, greater than 1.
std::optional<std::int64_t> parsePid(std::string_view value);

}  // namespace parentwatch
