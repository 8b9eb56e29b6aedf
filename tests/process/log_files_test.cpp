/*
 * Tests the log file helpers in a temporary directory. cappedWriter stops writing once its count
 * reaches the cap. Cleanup removes only aged files with log names. setupLogging creates the
 * directory, appends to today's file, sets an oversized file aside as .1, and leaves a file that
 * is exactly at the cap unwritten. Each test gets its own tempDir from the fixture.
 */
#include "process/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_files.h"

namespace process {
namespace {

namespace fs = std::filesystem;

class LogFiles : public testing::Test {
 protected:
  // Writes a file in the fixture's directory and returns its path as a string.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    return path;
  }
  // Sets both the access time and the modification time to the given number of hours ago, using
  // utimes.
  static void age(const std::string& path, std::chrono::hours hours) {
    const auto when = std::chrono::system_clock::now() - hours;
    const auto secs = std::chrono::system_clock::to_time_t(when);
    const struct timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  bridgekit::tempDir tmp_;
  // Initialised after tmp_ because members are built in declaration order.
  fs::path dir_ = tmp_.path();
};

TEST_F(LogFiles, CappedWriterTestsTheCapBeforeEachWrite) {
  const auto path = dir_ / "capped";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // With a cap of 10: the first 9-byte write leaves the count at 9, still below the cap, so the
  // 7-byte write goes through and brings it to 16.
  cappedWriter w(fd, 10, 0);
  EXPECT_EQ(w.Write("12345678\n").first, 9u);
  // Below the cap: the write that crosses it goes through whole.
  EXPECT_EQ(w.Write("abcdef\n").first, 7u);
  EXPECT_EQ(w.written(), 16);
  // At or past the cap: nothing more reaches the file, the full length is reported.
  const auto [n, err] = w.Write("dropped\n");
  EXPECT_EQ(n, 8u);
  // A dropped write is not reported as an error.
  EXPECT_FALSE(err);
  ::close(fd);
  EXPECT_EQ(fs::file_size(path), 16u);
}

TEST_F(LogFiles, CleanupDeletesOnlyOldLogFiles) {
  // The limit lies between 6 and 8 days. Only the sidecar-*.log and .log.1 files older than that
  // are removed; app.log, a .txt file and a directory with a log-like name are kept, even at 30
  // days.
  const auto old = write("sidecar-2020-01-01.log", "x");
  const auto oldAside = write("other.log.1", "x");
  const auto recent = write("sidecar-2020-01-02.log", "x");
  const auto foreign = write("notes-old.txt", "x");
  const auto foreignLog = write("app.log", "x");
  fs::create_directory(dir_ / "sidecar-dir.log");
  age(old, std::chrono::hours(8 * 24));
  age(oldAside, std::chrono::hours(8 * 24));
  age(recent, std::chrono::hours(6 * 24));
  age(foreign, std::chrono::hours(30 * 24));
  age(foreignLog, std::chrono::hours(30 * 24));
  age(dir_ / "sidecar-dir.log", std::chrono::hours(30 * 24));

  cleanupOldLogs(dir_);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(oldAside));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(foreignLog));
  EXPECT_TRUE(fs::exists(dir_ / "sidecar-dir.log"));
}

TEST_F(LogFiles, SetupAppendsSetsAsideAndCreates) {
  const auto logDir = dir_ / "a" / "b";  // missing parents are created
  {
    auto setup = setupLogging(logDir);
    ASSERT_FALSE(setup.err) << setup.err.message();
    EXPECT_EQ(setup.path, (logDir / logFileName()).string());
    // The created directory gets mode 0755.
    EXPECT_EQ(fs::status(logDir).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                     fs::perms::group_exec | fs::perms::others_read |
                                                                     fs::perms::others_exec);
    // The size is read only after this block ends and setup is destroyed.
    logLine("first line");
  }
  const auto path = logDir / logFileName();
  const auto afterFirst = fs::file_size(path);
  EXPECT_GT(afterFirst, 0u);
  {
    auto setup = setupLogging(logDir);  // below the cap: appended to
    logLine("second line");
  }
  EXPECT_GT(fs::file_size(path), afterFirst);

  // An oversized file of today is set aside, replacing an older set-aside file.
  write((logDir / (logFileName() + ".1")).string(), "older");
  // One byte over maxLogFileSize makes the next setup move the file to .1, replacing "older", and
  // start an empty file.
  fs::resize_file(path, static_cast<std::uintmax_t>(maxLogFileSize) + 1);
  { auto setup = setupLogging(logDir); }
  EXPECT_EQ(fs::file_size(logDir / (logFileName() + ".1")), static_cast<std::uintmax_t>(maxLogFileSize) + 1);
  EXPECT_EQ(fs::file_size(path), 0u);

  // Exactly at the cap: reopened, but nothing more reaches it.
  fs::resize_file(path, static_cast<std::uintmax_t>(maxLogFileSize));
  {
    auto setup = setupLogging(logDir);
    logLine("dropped from the file");
  }
  // The size is unchanged, so the line logged here did not reach the file.
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(maxLogFileSize));
}

TEST_F(LogFiles, SetupFailsWhenTheDirectoryCannotBeMade) {
  // A regular file stands where a directory is needed, so the log directory cannot be created
  // under it.
  write("file", "x");
  const auto setup = setupLogging(dir_ / "file" / "logs");
  ASSERT_TRUE(setup.err);
  // rfind starting at position 0 tests whether the message begins with the prefix.
  EXPECT_EQ(setup.err.message().rfind("cannot create log dir: ", 0), 0u) << setup.err.message();
  // On failure, no file is handed back.
  EXPECT_EQ(setup.file, nullptr);
}

}  // namespace
}  // namespace process
