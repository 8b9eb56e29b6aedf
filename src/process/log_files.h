// The daily log file: set up once at start-up, capped at 50 MiB, with an
// oversized file of the same day set aside as "<name>.1" and files older than
// seven days swept away. Rotation and deletion happen only in setupLogging.
//
// Thread safety: setupLogging and cleanupOldLogs run once on the start-up
// thread; cappedWriter is only entered under the logger's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "process/error.h"
#include "process/fd.h"
#include "process/log.h"

namespace process {

inline constexpr std::int64_t maxLogFileSize = 52428800;
inline constexpr int logRetentionDays = 7;

// The writer in front of the log file. The cap is tested before each write,
// so the write that crosses it goes through whole.
class cappedWriter final : public logWriter {
 public:
  cappedWriter(int file, std::int64_t maxSize, std::int64_t written)
      : file_(file), maxSize_(maxSize), written_(written) {}
  std::pair<std::size_t, error> Write(std::string_view bytes) override;
  std::int64_t written() const { return written_; }

 private:
  int file_;
  std::int64_t maxSize_;
  std::int64_t written_;
};

// The open log file. While it is open the logger writes to it; close()
// (or destruction) detaches it, and later lines reach standard error only.
class logFile {
 public:
  logFile(ownedFd fd, std::int64_t size);
  ~logFile();
  logFile(const logFile&) = delete;
  logFile& operator=(const logFile&) = delete;
  void close();

 private:
  ownedFd fd_;
  cappedWriter writer_;
};

struct loggingSetup {
  std::unique_ptr<logFile> file;
  std::string path;
  error err;
};

// Creates the log directory (logDir, or ~/.vorel/logs when empty), sweeps old
// files, sets aside an oversized file of today, opens today's file and points
// the logger at it. On error the logger is left as it was.
loggingSetup setupLogging(const std::string& logDir);

// Deletes files named "sidecar-*.log" or "*.log.1" in logDir that were last
// modified more than seven calendar days ago. Failures are ignored.
void cleanupOldLogs(const std::string& logDir);

// "sidecar-YYYY-MM-DD.log" for the current local date.
std::string logFileName();

}  // namespace process
