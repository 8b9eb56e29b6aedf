/*
 * Checks how an lstat result becomes the sandbox FileInfo: its mode word, size, whole-second mtime
 * and directory flag. It also checks how toCreateMode turns a mode word back into creation bits.
 * Entries of each kind are made for real in a temporary tree with chosen permissions. Devices,
 * which cannot be made without privileges, are given as hand-filled stat structures.
 */
#include "sandbox/file_info.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox/io.h"
#include "temp_tree.h"

namespace sandbox {
namespace {

using testing::tempTree;

// Uses lstat so a symlink describes itself, not its target; a failure is recorded and a zeroed
// stat is returned.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Real entries of each kind, made with the permissions they show.
TEST(ToFileInfo, ModeWordOfRealEntries) {
  tempTree t;
  t.dir("dir");
  ASSERT_EQ(::chmod((t / "dir").c_str(), 0750), 0);
  t.file("file", "hello");
  ASSERT_EQ(::chmod((t / "file").c_str(), 0640), 0);
  // The link's own permission bits depend on the system, so its expected row takes them from its
  // own lstat.
  t.link("dir", "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  t.file("setuid");
  ASSERT_EQ(::chmod((t / "setuid").c_str(), 04755), 0);
  t.file("setgid");
  ASSERT_EQ(::chmod((t / "setgid").c_str(), 02750), 0);
  t.dir("sticky");
  ASSERT_EQ(::chmod((t / "sticky").c_str(), 01777), 0);

  // Binding a Unix socket to a path creates the socket entry; the path and its terminator must fit
  // in sun_path.
  ownedFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = t / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::chmod(sockPath.c_str(), 0755), 0);

  struct row {
    const char* name;
    std::uint32_t mode;
    bool isDir;
  };
  const std::vector<row> rows = {
      {"dir", modeDir | 0750, true},
      {"file", 0640, false},
      {"link", modeSymlink | (lstatOf(t / "link").st_mode & 0777), false},
      {"fifo", modeNamedPipe | 0600, false},
      {"sock", modeSocket | 0755, false},
      {"setuid", modeSetuid | 0755, false},
      {"setgid", modeSetgid | 0750, false},
      {"sticky", modeDir | modeSticky | 0777, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto info = toFileInfo(lstatOf(t / r.name));
    EXPECT_EQ(info.mode(), r.mode) << std::oct << info.mode();
    EXPECT_EQ(info.is_dir(), r.isDir);
  }
}

// Devices cannot be made without privileges; their status is written here.
TEST(ToFileInfo, ModeWordOfDevices) {
  struct stat st {};
  st.st_mode = S_IFCHR | 0666;
  // A character device carries both modeDevice and modeCharDevice; a block device below carries
  // only modeDevice.
  EXPECT_EQ(toModeWord(st), modeDevice | modeCharDevice | 0666);
  st.st_mode = S_IFBLK | 0660;
  EXPECT_EQ(toModeWord(st), modeDevice | 0660);
}

TEST(ToFileInfo, LinkToDirectoryIsNoDirectory) {
  tempTree t;
  t.dir("target-dir");
  t.link("target-dir", "link");
  const auto info = toFileInfo(lstatOf(t / "link"));
  EXPECT_NE(info.mode() & modeSymlink, 0u);
  EXPECT_EQ(info.mode() & modeDir, 0u);
  EXPECT_FALSE(info.is_dir());
  EXPECT_EQ(info.size(), std::string("target-dir").size());  // the link's own size
}

TEST(ToFileInfo, SizeAndWholeSecondsFloored) {
  tempTree t;
  t.file("f", "0123456789");
  struct row {
    timespec mtime;
    std::int64_t want;
  };
  // Seconds are floored, not truncated: 1700000000.999999999 gives 1700000000, and -2 s plus 0.5 s
  // (-1.5 s) gives -2 rather than -1.
  for (const auto& r : std::vector<row>{{{1700000000, 999999999}, 1700000000}, {{-2, 500000000}, -2}}) {
    // The access and modification times are both set to the same value; only mtime is checked.
    const timespec times[2] = {r.mtime, r.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / "f").c_str(), times, 0), 0);
    const auto info = toFileInfo(lstatOf(t / "f"));
    EXPECT_EQ(info.mtime_unix(), r.want);
    EXPECT_EQ(info.size(), 10u);
  }
}

TEST(ToCreateMode, OnlyPermissionAndSpecialBitsCount) {
  struct row {
    const char* name;
    std::uint32_t word;
    mode_t want;
  };
  const std::vector<row> rows = {
      {"permissions", 0644, 0644},
      {"none at all", 0, 0},
      {"set-user-ID", modeSetuid | 0755, S_ISUID | 0755},
      {"set-group-ID", modeSetgid | 0750, S_ISGID | 0750},
      {"sticky", modeSticky | 0777, S_ISVTX | 0777},
      {"Unix special bits have no effect", 07755, 0755},
      {"kind bits are ignored", modeDir | modeSymlink | 0700, 0700},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(toCreateMode(r.word), r.want);
  }
}

}  // namespace
}  // namespace sandbox
