#include "process/parentwatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ParentWatch, UsablePids) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1234", 1234}, {"+77", 77}, {"2", 2},  {"1", std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parentwatch::parsePid(value), want) << "[" << value << "]";
}

TEST(ParentWatch, IsAlive) {
  EXPECT_TRUE(parentwatch::isAlive(::getpid()));
  EXPECT_FALSE(parentwatch::isAlive(1));
  EXPECT_FALSE(parentwatch::isAlive(0));
  EXPECT_FALSE(parentwatch::isAlive(std::int64_t{1} << 40));
}

}  // namespace
