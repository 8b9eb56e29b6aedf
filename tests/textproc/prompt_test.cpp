#include "textproc/prompt.h"

#include <gtest/gtest.h>

namespace textproc {
namespace {

TEST(PromptSeparator, FindsTheLastAndTheFirst) {
  struct {
    const char* line;
    std::ptrdiff_t lastPos;
    const char* lastSep;
    std::ptrdiff_t firstPos;
    const char* firstSep;
  } const cases[] = {
      {"", -1, "", -1, ""},
      {"no prompt$", -1, "", -1, ""},
      {"~$ ls", 1, "$ ", 1, "$ "},
      {"user# echo 5% $ x", 14, "$ ", 4, "# "},
      {"a% b# c$ d% e", 10, "% ", 1, "% "},
      {"$ $ ", 2, "$ ", 0, "$ "},
      {"\xc3\xa9$ x", 2, "$ ", 2, "$ "},  // byte offsets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto last = findPromptSeparator(c.line);
    EXPECT_EQ(last.pos, c.lastPos);
    EXPECT_EQ(last.sep, c.lastSep);
    const auto first = findFirstPromptSeparator(c.line);
    EXPECT_EQ(first.pos, c.firstPos);
    EXPECT_EQ(first.sep, c.firstSep);
  }
}

}  // namespace
}  // namespace textproc
