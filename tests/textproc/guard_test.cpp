#include "textproc/guard.h"

#include <gtest/gtest.h>

namespace textproc {
namespace {

TEST(ShellEscapePath, QuotesOnlyWhenASpecialCharacterOccurs) {
  struct {
    const char* path;
    const char* expected;
  } const cases[] = {
      {"", ""},
      {"/Users/me/project", "/Users/me/project"},
      {"~/x", "~/x"},
      {"/a=b%c,d", "/a=b%c,d"},
      {"/caf\xc3\xa9/\xe2\x80\x83", "/caf\xc3\xa9/\xe2\x80\x83"},  // non-ASCII, even white space, stays plain
      {"/Users/me/my project", "'/Users/me/my project'"},
      {"/tmp/it's", "'/tmp/it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shellEscapePath(c.path), c.expected);
    EXPECT_EQ(shellEscape(c.path), c.expected);
  }
  for (const char c : std::string_view("`;&|<>()[]{}$\\\"'*?#!")) {
    const std::string path = std::string("/a") + c;
    EXPECT_EQ(shellEscapePath(path).front(), '\'') << path;
  }
}

}  // namespace
}  // namespace textproc
