/*
 * Tests how resolveEntry and openEntry map request paths onto a shared folder. resolvePath reduces
 * a result to its local path, or to nothing when it is refused. Each case runs twice, with the
 * parameter passed to useWalkOnlyForTest, and TearDown resets that switch. SetUp lays out the
 * folder s with links that stay inside it, leave it, or loop, plus t/link, which names s itself.
 * LandsOnTheNamedEntry compares inodes to show that the returned descriptor and name reach the
 * expected file.
 */
#include "sandbox/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace sandbox {
namespace {

using testing::tempTree;

// The local path of an accepted request path, or nothing when it is refused.
std::optional<std::string> resolvePath(const std::string& root, const std::string& path) {
  // Each call opens the folder afresh, so a vanished or relative root is looked up at call time.
  auto at = resolveEntry(sharedFolder::open(root), path);
  if (at.refused) return std::nullopt;
  return at.local;
}

// Every case runs through the kernel's confined open where there is one and
// through the component walk alone.
class ResolvePath : public ::testing::TestWithParam<bool> {
 protected:
  // t/s is the shared folder; t/outside lies beside it.
  void SetUp() override {
    useWalkOnlyForTest(GetParam());
    t.dir("s/sub");
    t.file("s/sub/f", "x");
    t.file("s/file", "x");
    t.dir("outside");
    t.file("outside/secret", "x");
    // in and out are absolute links and rel-in and rel-out relative ones; loop names itself, and
    // t/link reaches the folder from outside it.
    t.link(t / "s/sub", "s/in");
    t.link("sub", "s/rel-in");
    t.link(t / "outside", "s/out");
    t.link("../outside/secret", "s/rel-out");
    t.link("loop", "s/loop");
    t.link(t / "s", "link");
    root = t / "s";
  }
  void TearDown() override { useWalkOnlyForTest(false); }

  struct row {
    const char* name;
    std::string root;
    std::string path;
    std::optional<std::string> want;  // nothing: refused
  };

  void check(const std::vector<row>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(resolvePath(r.root, r.path), r.want) << "path " << r.path;
    }
  }

  tempTree t;
  std::string root;
};

// Absolute climbs are clamped at the top ("/../.." gives root), while a relative ".." that leaves
// the folder is refused; a name merely starting with two dots is refused too.
TEST_P(ResolvePath, LexicalRules) {
  const std::optional<std::string> refused;
  check({
      {"empty is the folder", root, "", root},
      {"slash is the folder", root, "/", root},
      {"dot", root, ".", root},
      {"up from a child", root, "a/..", root},
      {"absolute climbs stop at the top", root, "/../..", root},
      {"double slash", root, "//", root},
      {"relative", root, "a/b", root + "/a/b"},
      {"absolute taken as relative", root, "/a/b", root + "/a/b"},
      {"repeated and trailing slashes", root, "a//b/", root + "/a/b"},
      {"root given with a trailing slash", root + "/", "a", root + "/a"},
      {"parent", root, "..", refused},
      {"out through the parent", root, "../x", refused},
      {"out after a child", root, "a/../../x", refused},
      {"name starting with two dots", root, "..cache", refused},
      {"a NUL byte", root, std::string("sub/f\0/x", 8), refused},
  });
}

// An accepted path keeps its link names (in/f gives root/in/f, not the target). Missing parents
// and loops pass, since nothing needs to exist, but a link that leaves the folder refuses the path
// even when nothing below it exists.
TEST_P(ResolvePath, SymbolicLinks) {
  const std::optional<std::string> refused;
  check({
      {"link inside, followed", root, "in/f", root + "/in/f"},
      {"relative link inside", root, "rel-in/f", root + "/rel-in/f"},
      {"link inside to a new entry", root, "in/new", root + "/in/new"},
      {"link outside", root, "out", refused},
      {"through a link outside", root, "out/secret", refused},
      {"new entry through a link outside", root, "out/new-file", refused},
      {"missing dirs through a link outside", root, "out/no/such/file", refused},
      {"relative link outside", root, "rel-out", refused},
      {"missing intermediate directories", root, "no/such/file", root + "/no/such/file"},
      {"below a regular file", root, "file/x", root + "/file/x"},
      {"a link loop as the entry itself", root, "loop", root + "/loop"},
      {"through a link loop", root, "loop/x", root + "/loop/x"},
      {"folder given through a link", t / "link", "f", t / "link/f"},
      {"link folder, nested", t / "link", "in/f", t / "link/in/f"},
      {"link folder, outside", t / "link", "out/secret", refused},
  });
}

// The working directory moves to t so that relative roots resolve; answers stay relative, and
// "../s/sub" passes because it comes back into s.
TEST_P(ResolvePath, RelativeFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  const std::optional<std::string> refused;
  check({
      {"relative folder", "s", "sub/f", "s/sub/f"},
      {"relative folder with dots", "./s/", "a", "s/a"},
      {"relative folder itself", "s", "", "s"},
      {"relative folder, link outside", "s", "out/x", refused},
      {"relative folder, back in after climbing", "s", "../s/sub", "s/sub"},
      {"relative folder, climbing out", "s", "../x", refused},
  });
  // Restores the directory for the tests that follow; check only uses EXPECT, so this line is
  // reached even when rows fail.
  ASSERT_EQ(::chdir(cwd), 0);
}

// For a folder that does not exist, "" and "/" still give the folder path, with errnum ENOENT,
// while "." and any child are refused.
TEST_P(ResolvePath, VanishedFolderRefusesAllButItself) {
  const std::string gone = t / "gone";
  EXPECT_EQ(resolvePath(gone, ""), gone);
  EXPECT_EQ(resolvePath(gone, "/"), gone);
  EXPECT_EQ(resolveEntry(sharedFolder::open(gone), "").errnum, ENOENT);
  EXPECT_EQ(resolvePath(gone, "x"), std::nullopt);
  EXPECT_EQ(resolvePath(gone, "."), std::nullopt);
}

// Where an accepted path lands: the entry the descriptor and name reach is
// the file the path names, and a walk that stops inside carries its errno.
TEST_P(ResolvePath, LandsOnTheNamedEntry) {
  t.dir("s/a/b");
  // up climbs from s/a/b to s, and over goes one step higher, to t.
  t.link("../..", "s/a/b/up");       // the folder itself
  t.link("../../..", "s/a/b/over");  // one above it
  t.link("sub/f", "s/to-file");
  t.link(t / "link/sub", "s/abs-via-given");  // absolute, through the folder as given
  struct landing {
    const char* name;
    std::string path;
    std::string entry;  // what the entry is, relative to t; "" when refused
    int errnum;
  };
  const std::vector<landing> rows = {
      {"plain", "sub/f", "s/sub/f", 0},
      {"through an inside link", "in/f", "s/sub/f", 0},
      {"up to the folder and down", "a/b/up/sub/f", "s/sub/f", 0},
      {"one above the folder", "a/b/over/outside/secret", "", 0},
      {"a missing entry", "sub/new", "s/sub/new", 0},
      {"a missing directory", "no/such", "", ENOENT},
      {"below a file", "file/x", "", ENOTDIR},
      {"a final link is not followed", "to-file", "s/to-file", 0},
      {"the folder itself", "", "s", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto at = resolveEntry(sharedFolder::open(root), r.path);
    // An empty entry with errno 0 marks a refused row.
    if (r.entry.empty() && r.errnum == 0) {
      EXPECT_TRUE(at.refused);
      continue;
    }
    ASSERT_FALSE(at.refused);
    EXPECT_EQ(at.errnum, r.errnum);
    // When the walk stopped with an errno, the descriptor and name are not meaningful to stat.
    if (r.errnum != 0) continue;
    struct stat got {
    }, want{};
    // AT_SYMLINK_NOFOLLOW makes the to-file row compare the link itself, because resolveEntry does
    // not follow a final link.
    const int gotRc = ::fstatat(at.fd.get(), at.name.c_str(), &got, AT_SYMLINK_NOFOLLOW);
    // For sub/new both lookups must fail, since resolving a path creates nothing.
    if (::lstat((t / r.entry).c_str(), &want) != 0) {
      EXPECT_NE(gotRc, 0) << "a missing entry stays missing";
      continue;
    }
    ASSERT_EQ(gotRc, 0);
    // Matching inodes prove that the descriptor and name reach the expected entry, even through up
    // and in.
    EXPECT_EQ(got.st_ino, want.st_ino);
  }

  // Opened, every link is followed, the last one too.
  const auto f = openEntry(sharedFolder::open(root), "to-file", O_RDONLY);
  // Unlike resolveEntry, openEntry follows the final link, so to-file opens s/sub/f.
  ASSERT_TRUE(f.ok());
  struct stat got {
  }, want{};
  ASSERT_EQ(::fstat(f.fd.get(), &got), 0);
  ASSERT_EQ(::lstat((t / "s/sub/f").c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  // An absolute link through t/link stays inside when the folder is given as t/link.
  EXPECT_TRUE(openEntry(sharedFolder::open(t / "link"), "abs-via-given/f", O_RDONLY).ok());
  EXPECT_TRUE(openEntry(sharedFolder::open(root), "rel-out", O_RDONLY).refused);
  // loop resolves, but opening it follows the link until it fails with ELOOP.
  EXPECT_EQ(openEntry(sharedFolder::open(root), "loop", O_RDONLY).errnum, ELOOP);
}

// The names Kernel and Walk tell the two runs of each case apart.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, ResolvePath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "Kernel"; });

}  // namespace
}  // namespace sandbox
