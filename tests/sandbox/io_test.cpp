/*
 * Tests readAt, writeAt and ownedFd on real files in a temporary tree. readAt takes a descriptor,
 * an offset, a wanted length, a size hint and an output string, and returns 0 or an errno; its
 * output is checked against the matching slice of known content. writeAt is checked for positioned
 * writes, for zero-filled gaps past the end and for its errno. The ownedFd test moves one
 * descriptor through three owners and checks that it is closed once the last owner goes.
 */
#include "sandbox/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace sandbox {
namespace {

using testing::tempTree;

// A 23-letter cycle, so bytes at different offsets usually differ; for example index 25 holds 'c'
// ('a' + 25 % 23).
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The answer never depends on the size hint: a hint below the file's length
// (the file grew, or its status says 0) makes the buffer grow, one above it
// (the file shrank) only ends the read early.
TEST(ReadAt, HintDoesNotChangeTheAnswer) {
  tempTree t;
  const std::string content = pattern(100000);
  t.file("f", content);
  ownedFd fd(::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  struct row {
    const char* name;
    std::int64_t offset;
    std::size_t want;
    std::size_t hint;
  };
  const std::vector<row> rows = {
      {"exact hint", 0, 100000, 100000},
      {"no hint", 0, 100000, 0},
      {"no hint, asking for more", 0, 1 << 20, 0},
      {"hint too small", 10, 200000, 5},
      {"hint too large", 99990, 100, 100},
      {"want below the hint", 5, 7, 99995},
      {"past the end", 100000, 10, 0},
      {"far past the end", 1 << 30, 10, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting non-empty shows that readAt replaces the output instead of appending to it.
    std::string out = "stale";
    ASSERT_EQ(readAt(fd.get(), r.offset, r.want, r.hint, out), 0);
    // Clamping keeps substr from throwing past the end: offset 1 << 30 gives from = 100000 and an
    // empty expectation.
    const auto from = std::min<std::size_t>(static_cast<std::size_t>(r.offset), content.size());
    EXPECT_EQ(out, content.substr(from, r.want));
  }
}

TEST(ReadAt, SmallFileKeepsASmallBuffer) {
  tempTree t;
  t.file("f", "0123456789");
  ownedFd fd(::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  ASSERT_EQ(readAt(fd.get(), 0, 64 << 20, 10, out), 0);
  EXPECT_EQ(out, "0123456789");
  // The 64 MiB want must not size the buffer; a 10-byte file with hint 10 keeps the capacity under
  // 1 MiB.
  EXPECT_LT(out.capacity(), 1u << 20);
}

TEST(ReadAt, ErrorIsTheErrno) {
  tempTree t;
  t.dir("d");
  ownedFd fd(::open((t / "d").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string out;
  // Opening a directory read-only succeeds and only the read fails, so EISDIR comes from readAt
  // itself.
  EXPECT_EQ(readAt(fd.get(), 0, 10, 10, out), EISDIR);
}

TEST(WriteAt, WritesAllAtTheOffset) {
  tempTree t;
  t.file("f", "0123456789");
  ownedFd fd(::open((t / "f").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(writeAt(fd.get(), 2, "ab"), 0);
  ASSERT_EQ(writeAt(fd.get(), 12, "z"), 0);
  // Writing at 12 in a 10-byte file leaves bytes 10 and 11 as a hole that reads back as zeros, 13
  // bytes in all.
  EXPECT_EQ(t.read("f"), std::string("01ab456789\0\0z", 13));

  ownedFd ro(::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(writeAt(ro.get(), 0, "x"), EBADF);
}

TEST(OwnedFd, ClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    ownedFd a(raw);
    ownedFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    ownedFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  // After the scope ends, fcntl failing with EBADF shows that the last owner closed raw.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace sandbox
