#include "textproc/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace textproc {
namespace {

using lines = std::vector<std::string>;

TEST(SplitOutputLines, SplitsAtEveryLineFeed) {
  EXPECT_EQ(splitOutputLines(""), lines{});
  EXPECT_EQ(splitOutputLines("a"), lines{"a"});
  EXPECT_EQ(splitOutputLines("a\nb"), (lines{"a", "b"}));
  EXPECT_EQ(splitOutputLines("a\n"), (lines{"a", ""}));
  EXPECT_EQ(splitOutputLines("\n\n"), (lines{"", "", ""}));
  EXPECT_EQ(splitOutputLines("a\r\nb"), (lines{"a\r", "b"}));
}

TEST(EstimateTokens, CountsWordsOrQuartersOfCharacters) {
  struct {
    const char* line;
    std::int64_t tokens;
  } const cases[] = {
      {"", 0},
      {" ", 1},
      {"    ", 1},
      {"        ", 2},
      {"         ", 3},
      {"a", 1},
      {"a b", 2},
      {"  a\tb  c ", 3},
      {"\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0", 2},  // five no-break spaces: code points, not bytes
      {"a\xe3\x80\x80"
       "b",
       2},  // ideographic space separates words
      {"\xe2\x82\xac\xe2\x82\xac", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(estimateTokens(c.line), c.tokens);
  }
}

TEST(TruncateLines, NoLimitReturnsEverything) {
  const lines in = {"one two three", "", "four"};
  EXPECT_EQ(truncateLines(in, 0, ""), in);
  EXPECT_EQ(truncateLines(in, -5, "front"), in);
}

TEST(TruncateLines, WalksFromEitherEnd) {
  const lines in = {"a b", "c d", "e"};
  struct {
    std::int32_t maxToken;
    const char* from;
    lines expected;
  } const cases[] = {
      {3, "", {"a b"}},
      {3, "back", {"a b"}},
      {3, " front", {"a b"}},
      {3, "front", {"c d", "e"}},
      {3, "FRONT", {"c d", "e"}},
      {3, "Front", {"c d", "e"}},
      {4, "", {"a b", "c d"}},
      {5, "", {"a b", "c d", "e"}},
      {5, "front", {"a b", "c d", "e"}},
      {1, "", {}},
      {1, "front", {"e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxToken << " from \"" << c.from << "\"");
    EXPECT_EQ(truncateLines(in, c.maxToken, c.from), c.expected);
  }
}

TEST(TruncateLines, StopsAtTheFirstLineOverBudget) {
  // A first line over budget leaves nothing, even though the later lines fit.
  EXPECT_EQ(truncateLines({"one two three", "x", ""}, 2, ""), lines{});
  // Lines past the stop are dropped even when they cost nothing.
  EXPECT_EQ(truncateLines({"a", "b c", ""}, 2, ""), lines{"a"});
  EXPECT_EQ(truncateLines({"", "b c", "a"}, 2, "front"), lines{"a"});
  // Empty lines never stop the walk by themselves, and the total may reach the budget.
  EXPECT_EQ(truncateLines({"a", "", "", "b"}, 2, ""), (lines{"a", "", "", "b"}));
  EXPECT_EQ(truncateLines({"        ", "x"}, 2, ""), lines{"        "});
}

}  // namespace
}  // namespace textproc
