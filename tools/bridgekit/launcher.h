// Starts the real sidecar program as a child of the test process, the way
// the desktop application starts it: standard input from /dev/null, no
// signal blocked or ignored, its standard output and error captured into a
// log (or sent where the caller says). A sanitizer report that lands in
// that log is copied to where scripts/test looks for reports.
//
// Model: one reader thread per child appends the captured output to the log
// and calls the owner's onOutput after every piece and once more when the
// output ends (the child has exited, or closed it), without holding the
// log's lock, so the owner may take its own lock there.
//
// Thread safety: start, waitExit and stop from one thread at a time; the log
// accessors from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_files.h"

namespace bridgekit {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
inline constexpr Millis defaultTimeout = 10s;

struct sidecarLaunch {
  std::string binary;        // path of the sidecar program
  std::string sharedFolder;  // passed as --shared-folder when not empty
  std::string logDir;        // passed as --log-dir; empty: a fresh temporary folder
  std::vector<std::string> extraArgs;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  bool captureLog = true;                                // read the child's standard output and error into log()
  // Start the child in a process group of its own, so that the terminal's
  // Ctrl-C reaches only its parent, which then stops it in order.
  bool newProcessGroup = false;
  // The child's standard error instead of the captured log (which then
  // holds its standard output only): a descriptor of the caller's, such as a
  // pipe nobody reads, or closedStandardError.
  std::optional<int> standardError;
};

inline constexpr int closedStandardError = -1;

class sidecarChild {
 public:
  sidecarChild() = default;
  ~sidecarChild();  // stops a child still running (SIGTERM, then SIGKILL)
  sidecarChild(const sidecarChild&) = delete;
  sidecarChild& operator=(const sidecarChild&) = delete;

  // Starts launch.binary against the bridge at url; false when it could not
  // be started.
  bool start(const sidecarLaunch& launch, const std::string& url, std::function<void()> onOutput);
  pid_t pid() const { return pid_; }
  const std::string& logDir() const { return logDir_; }
  // Waits for the child to exit: its exit status, or 128+signal; nothing
  // after the time-out. Once it has exited, its log is complete.
  std::optional<int> waitExit(Millis timeout = defaultTimeout);
  // SIGTERM, then waits; SIGKILL after the time-out (and nothing returned).
  std::optional<int> stop(Millis timeout = defaultTimeout);
  bool running() const { return pid_ > 0 && !reaped_; }

  std::string log() const;
  bool logHas(const std::string& needle) const;
  std::size_t countInLog(const std::string& needle) const;
  // The captured output has ended: the child has exited.
  bool logEnded() const;

 private:
  void readLog(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = 0;
  std::unique_ptr<tempDir> ownLogDir_;
  std::string logDir_;
  std::function<void()> onOutput_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::string logText_;    // guarded by mu_
  bool logEnded_ = false;  // guarded by mu_
};

// The sidecar program the tests run: the one SIDECAR_TEST_BINARY names when
// it is set (a release build, for instance), otherwise built, the program
// built beside the tests.
std::string sidecarUnderTest(const char* built);

}  // namespace bridgekit
