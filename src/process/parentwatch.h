// Ends the process when the parent process (the desktop application) is
// gone: through the caller's orderly shutdown when it gives one (which must
// end the process with status 0), bounded by shutdownLimit, otherwise with
// status 0 at once.
//
// The watcher waits for the parent's end without polling where the system
// allows it: a pidfd on Linux, a kqueue process filter on macOS. Both follow
// the process itself, not its number, so a pid reused after the parent ended
// cannot keep the sidecar alive, and an idle sidecar is not woken. Elsewhere,
// or when the system refuses the handle, it tests the pid every 2 s.
//
// Thread safety: StartFromEnv runs once at start-up; the watcher thread
// touches nothing but the logger, the shutdown it was given and the process
// exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parentwatch {

inline constexpr std::chrono::seconds pollPeriod{2};
// How long an orderly shutdown may take before the watcher ends the process.
inline constexpr std::chrono::seconds shutdownLimit{10};

// Starts the watcher when the variable holds a decimal pid above 1, and
// logs "watching parent process PID". A value that is not a decimal number
// is logged as a warning; an absent or empty one, or a pid of 1 or less,
// starts nothing, silently. shutdown, when given, is called once the parent
// is gone (it starts the orderly shutdown and may return at once).
void StartFromEnv(const std::string& envKey, std::function<void()> shutdown = {});

// Starts the watcher thread and returns at once.
void startWatcher(std::int64_t pid, std::function<void()> shutdown = {});

// True when pid > 1 and signal 0 can be sent to it; any failure is "gone".
bool isAlive(std::int64_t pid);

// The pid a PARENT_PID value names: an optional sign and decimal digits
// within the signed 64-bit range, greater than 1.
std::optional<std::int64_t> parsePid(std::string_view value);

enum class exitWait { exited, unsupported };

// Blocks until the process pid has ended (exited, not necessarily reaped),
// or returns exited at once when it is gone already. unsupported, at once,
// when the system cannot watch it this way; the caller then polls.
// (parentwatch_unix.cpp)
exitWait waitForExit(std::int64_t pid);

}  // namespace parentwatch
