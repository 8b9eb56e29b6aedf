/*
 * Tests the descriptor helpers. openPipe and wakePipe must create close-on-exec descriptors.
 * wakePipe carries single bytes in order, with take() that never blocks and next() that waits, and
 * post() must not change errno. openDir returns a close-on-exec directory handle or fails with
 * errno set, and parseDecimal accepts only a whole decimal text that fits the target type.
 */
#include "process/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process/decimal.h"

namespace {

// Reads the descriptor flags with F_GETFD and tests the FD_CLOEXEC bit.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Pipes, BothEndsCloseOnExec) {
  auto ends = process::openPipe();
  ASSERT_TRUE(ends);
  EXPECT_TRUE(closeOnExec(ends->readEnd.get()));
  EXPECT_TRUE(closeOnExec(ends->writeEnd.get()));
  // A wakePipe exposes the single descriptor that a reader polls.
  auto wake = process::wakePipe::open();
  ASSERT_TRUE(wake);
  EXPECT_TRUE(closeOnExec(wake->fd()));
}

// The bytes arrive in order, once each, and take() never blocks on an
// empty pipe (the reader polls it beside other descriptors).
TEST(WakePipe, CarriesBytesInOrderWithoutBlocking) {
  auto wake = process::wakePipe::open();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->take(), std::nullopt);
  // post() with no argument sends wakeByte, as the next line's check shows.
  wake->post('a');
  wake->post();
  EXPECT_EQ(wake->take(), 'a');
  EXPECT_EQ(wake->next(), process::wakePipe::wakeByte);
  EXPECT_EQ(wake->take(), std::nullopt);

  // next() waits until a byte arrives, so it returns only after the other thread's post.
  std::thread poster([&] { wake->post('z'); });
  EXPECT_EQ(wake->next(), 'z');
  poster.join();
}

TEST(WakePipe, PostLeavesErrnoAlone) {
  auto wake = process::wakePipe::open();
  ASSERT_TRUE(wake);
  // A marker value that post() must leave in place, even when it succeeds.
  errno = ENOENT;
  wake->post();
  EXPECT_EQ(errno, ENOENT);
}

TEST(OwnedDir, ListsAndFailsWithErrno) {
  // The process id in the name keeps parallel runs of this test apart.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("fd_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "one").put('1');
  {
    const auto opened = process::openDir(dir.string());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(closeOnExec(::dirfd(opened.get())));
    std::set<std::string> names;
    while (const dirent* e = ::readdir(opened.get())) names.insert(e->d_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one"}));
  }
  errno = 0;
  // Opening a regular file as a directory fails and sets errno to ENOTDIR.
  EXPECT_FALSE(process::openDir((dir / "one").string()));
  EXPECT_EQ(errno, ENOTDIR);
  std::filesystem::remove_all(dir);
}

TEST(Decimal, WholeTextInRange) {
  using process::parseDecimal;
  using process::plusSign;
  // Each row holds the text, whether a leading plus is allowed, and the expected value, or nullopt
  // when the text is refused.
  struct {
    const char* text;
    plusSign plus;
    std::optional<std::int64_t> want;
  } const cases[] = {
      {"42", plusSign::refused, 42},
      {"-7", plusSign::refused, -7},
      {"+7", plusSign::refused, std::nullopt},
      {"+7", plusSign::allowed, 7},
      {"+-7", plusSign::allowed, std::nullopt},
      {"++7", plusSign::allowed, std::nullopt},
      {"", plusSign::allowed, std::nullopt},
      {"+", plusSign::allowed, std::nullopt},
      {"7x", plusSign::refused, std::nullopt},
      {" 7", plusSign::refused, std::nullopt},
      {"9223372036854775807", plusSign::refused, INT64_MAX},
      {"9223372036854775808", plusSign::refused, std::nullopt},
      {"-9223372036854775808", plusSign::refused, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal<std::int64_t>(c.text, c.plus), c.want) << "[" << c.text << "]";
  // Called without a plusSign argument. The range check follows the target type: 65536 overflows
  // uint16_t, and a negative text is refused for an unsigned type.
  EXPECT_EQ(parseDecimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parseDecimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parseDecimal<std::uint16_t>("-1"), std::nullopt);
}

}  // namespace
