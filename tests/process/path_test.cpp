/*
 * Tests the path helpers. cleanPath reduces a slash-separated path without touching the file
 * system. joinPath joins two paths and cleans the result. relPath gives the path from a base to a
 * target, or nullopt. escapes tells whether a relative path leaves its base. folderNameFromPath
 * picks a display name from a path.
 */
#include "process/path.h"

#include <gtest/gtest.h>

namespace process {
namespace {

TEST(Path, Clean) {
  // Empty input becomes ".", and ".." at the root stays at the root. Only whole ".." elements are
  // resolved, so "..cache" is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"/../..", "/"},
      {"/a/../../b", "/b"},
      {"a/..", "."},
      {"..cache", "..cache"},
      {"/Users/me/Projects/site/", "/Users/me/Projects/site"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Path, JoinAndRel) {
  // A second argument that starts with / is still joined below the first. The result is cleaned,
  // so .. can climb out of the first argument.
  EXPECT_EQ(joinPath("/s", ""), "/s");
  EXPECT_EQ(joinPath("/s", "a/../../x"), "/x");
  EXPECT_EQ(joinPath("s", "/a"), "s/a");

  struct relCase {
    std::string base, target;
    std::optional<std::string> want;
  };
  // There is no answer when one path is absolute and the other relative, or when the base climbs
  // with .. that the target cannot match.
  const std::vector<relCase> cases = {
      {"/s", "/s", "."},
      {"/s", "/s/a/b", "a/b"},
      {"/s", "/x", "../x"},
      {"/s/a", "/s/b/c", "../b/c"},
      {"/s", "/s..cache", "../s..cache"},
      {"s", "/s", std::nullopt},
      {"../a", "b", std::nullopt},
      {".", "a", "a"},
      {"a", ".", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(relPath(c.base, c.target), c.want) << c.base << " -> " << c.target;

  EXPECT_TRUE(escapes("../x"));
  EXPECT_TRUE(escapes(".."));
  // True even for "..cache", while "a/.." stays inside.
  EXPECT_TRUE(escapes("..cache"));
  EXPECT_FALSE(escapes("a/.."));
  EXPECT_FALSE(escapes("."));
}

TEST(Path, FolderNameFromPath) {
  // Outer whitespace, including Unicode spaces, is trimmed and the last element is taken. A path
  // that cleans to / or . gives "root", and blank input gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/me/Projects/site/", "site"},
      {"/", "root"},
      {".", "root"},
      {" /x/y ", "y"},
      {"a/..", "root"},
      {"..", ".."},
      {"", ""},
      {"   ", ""},
      {"\u3000/x/z\u00a0", "z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(folderNameFromPath(in), want) << "[" << in << "]";
}

}  // namespace
}  // namespace process
