/*
 * Sets up the daily log file: setupLogging resolves the directory (~/.vorel/logs under HOME when
 * none is given), creates it, deletes stale log files, moves an oversized file of the day aside,
 * and opens the day's file for appending. The descriptor goes to a logFile, whose constructor
 * registers its cappedWriter as the logger's destination with microsecond times, and whose close
 * unregisters it before closing the descriptor, so no later line is written to a closed
 * descriptor. cappedWriter stops writing once maxLogFileSize bytes, counting the size found at
 * open, are in the file.
 */
#include "process/log_files.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/fd.h"
#include "process/path.h"

namespace process {
namespace {

// mkdir -p with 0755 (before the umask).
error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return error("mkdir " + dir + ": " + errnoText(ENOTDIR));
  }
  const auto parent = dirPath(dir);
  // Recursion ends once dirPath returns its argument unchanged.
  if (parent != dir) {
    if (auto err = makeDirs(parent)) return err;
  }
  // EEXIST is accepted, since the directory may have been created between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return error("mkdir " + dir + ": " + errnoText(errno));
  return {};
}

bool isLogName(std::string_view name) {
  // Also matches any name ending in ".log.1", the form of the copies set aside by setupLogging.
  return (name.starts_with("sidecar-") && name.ends_with(".log")) || name.ends_with(".log.1");
}

}  // namespace

std::pair<std::size_t, error> cappedWriter::Write(std::string_view bytes) {
  // Past the cap, every byte is reported as taken without being written, so the caller sees no
  // error once the file is full.
  if (written_ >= maxSize_) return {bytes.size(), {}};
  std::size_t done = 0;
  error err;
  while (done < bytes.size()) {
    const auto n = ::write(file_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = error::fromErrno(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += static_cast<std::int64_t>(done);
  return {done, err};
}

logFile::logFile(ownedFd fd, std::int64_t size) : fd_(std::move(fd)), writer_(fd_.get(), maxLogFileSize, size) {
  setLogDestination(&writer_, true);
}

logFile::~logFile() { close(); }

void logFile::close() {
  if (!fd_) return;
  setLogDestination(nullptr, true);
  fd_.reset();
}

std::string logFileName() {
  const auto now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("sidecar-{:04}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void cleanupOldLogs(const std::string& logDir) {
  auto now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime normalizes a day of month below 1 into earlier months, and tm_isdst -1 lets it decide
  // daylight time for that date.
  tm.tm_mday -= logRetentionDays;
  tm.tm_isdst = -1;
  const auto cutoff = std::mktime(&tm);

  const auto dir = openDir(logDir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!isLogName(name)) continue;
    const auto path = joinPath(logDir, name);
    struct stat st {};
    // lstat judges a symbolic link itself, not its target; directories with log-like names are
    // skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtime < cutoff) ::unlink(path.c_str());
  }
}

loggingSetup setupLogging(const std::string& logDir) {
  std::string dir = logDir;
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {nullptr, "", error("$HOME is not defined").wrap("cannot determine home dir")};
    dir = joinPath(joinPath(home, ".vorel"), "logs");
  }
  if (auto err = makeDirs(dir)) return {nullptr, "", err.wrap("cannot create log dir")};
  cleanupOldLogs(dir);

  const auto path = joinPath(dir, logFileName());
  struct stat st {};
  // Only a file already over the cap is moved to ".1", replacing any earlier copy, so the day
  // starts a fresh file.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > maxLogFileSize) {
    const auto aside = path + ".1";
    ::unlink(aside.c_str());
    ::rename(path.c_str(), aside.c_str());
  }
  ownedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return {nullptr, "", error("open " + path + ": " + errnoText(errno))};
  std::int64_t size = 0;
  // The file's current size seeds the writer's count, so later runs on the same day share one cap.
  if (::fstat(fd.get(), &st) == 0) size = st.st_size;
  return {std::make_unique<logFile>(std::move(fd), size), path, {}};
}

}  // namespace process
