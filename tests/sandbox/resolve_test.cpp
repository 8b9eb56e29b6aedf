#include "sandbox/resolve.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace sandbox {
namespace {

using testing::tempTree;

// t/s is the shared folder; t/outside lies beside it.
class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    t.dir("s/sub");
    t.file("s/sub/f", "x");
    t.file("s/file", "x");
    t.dir("outside");
    t.file("outside/secret", "x");
    t.link(t / "s/sub", "s/in");
    t.link("sub", "s/rel-in");
    t.link(t / "outside", "s/out");
    t.link("../outside/secret", "s/rel-out");
    t.link("loop", "s/loop");
    t.link(t / "s", "link");
    root = t / "s";
  }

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

TEST_F(ResolvePath, LexicalRules) {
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

TEST_F(ResolvePath, SymbolicLinks) {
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
      {"a link loop is judged by its parent", root, "loop", root + "/loop"},
      {"folder given through a link", t / "link", "f", t / "link/f"},
      {"link folder, nested", t / "link", "in/f", t / "link/in/f"},
      {"link folder, outside", t / "link", "out/secret", refused},
  });
}

TEST_F(ResolvePath, RelativeFolder) {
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
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(ResolvePath, VanishedFolderRefusesAllButItself) {
  const std::string gone = t / "gone";
  EXPECT_EQ(resolvePath(gone, ""), gone);
  EXPECT_EQ(resolvePath(gone, "/"), gone);
  EXPECT_EQ(resolvePath(gone, "x"), std::nullopt);
  EXPECT_EQ(resolvePath(gone, "."), std::nullopt);
}

}  // namespace
}  // namespace sandbox
