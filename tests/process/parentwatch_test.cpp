/*
 * Tests the parent-process watch. parsePid accepts only a plain decimal above 1, with an optional
 * plus sign. isAlive reports whether a pid names a live process. waitForExit waits until a given
 * process ends, including a child that has ended but has not yet been reaped.
 */
#include "process/parentwatch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace {

TEST(ParentWatch, UsablePids) {
  // 1 and 0 are refused, as are surrounding spaces, hex and a value too large for the type.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1234", 1234},
      {"+77", 77},
      {"2", 2},
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parentwatch::parsePid(value), want) << "[" << value << "]";
}

TEST(ParentWatch, IsAlive) {
  EXPECT_TRUE(parentwatch::isAlive(::getpid()));
  // isAlive is false for 1, for 0, and for 2^40, which is beyond any real pid.
  EXPECT_FALSE(parentwatch::isAlive(1));
  EXPECT_FALSE(parentwatch::isAlive(0));
  EXPECT_FALSE(parentwatch::isAlive(std::int64_t{1} << 40));
}

// A child that lives until its pipe is closed.
struct pipeChild {
  // Stays -1 if pipe fails, and fork also returns -1 on failure.
  pid_t pid = -1;
  // The write end, kept by the test; closing it gives the child end of file, and the child then
  // exits.
  int hold = -1;
  pipeChild() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    // The child closes its own copy of the write end, so end of file can arrive, then blocks on
    // read.
    if (pid == 0) {
      ::close(fds[1]);
      char b;
      [[maybe_unused]] auto n = ::read(fds[0], &b, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    hold = fds[1];
  }
  void end() {
    if (hold >= 0) ::close(hold);
    hold = -1;
  }
  ~pipeChild() {
    end();
    // Reaps the child so that no zombie outlives the test.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

TEST(ParentWatch, WaitForExitReturnsWhenTheProcessEnds) {
#if defined(__linux__) || defined(__APPLE__)
  pipeChild child;
  ASSERT_GT(child.pid, 0);
  // waitForExit runs on another thread so the test can time it.
  auto waited = std::async(std::launch::async, [&] { return parentwatch::waitForExit(child.pid); });
  // A timeout after 200 ms shows that the wait has not returned while the child lives.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Ended but not reaped: a zombie still answers signal 0, the wait does not.
  child.end();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waited.get(), parentwatch::exitWait::exited);

  // A process gone already, reaped too: at once.
  const auto gone = child.pid;
  ::waitpid(child.pid, nullptr, 0);
  // Cleared so the destructor does not try to wait for this pid a second time.
  child.pid = -1;
  // The process is already reaped, so the wait must return at once.
  EXPECT_EQ(parentwatch::waitForExit(gone), parentwatch::exitWait::exited);
#else
  GTEST_SKIP() << "no way to wait for another process's end on this system";
#endif
}

}  // namespace
