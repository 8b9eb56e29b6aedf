#include "process/random.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include <gtest/gtest.h>

namespace {

// More than one call of the system's source fills (256 bytes each): every
// part is filled, and two fills differ.
TEST(RandomBytes, FillsBeyondOneCall) {
  std::array<std::byte, 1000> a{}, b{};
  process::randomBytes(a);
  process::randomBytes(b);
  EXPECT_NE(a, b);
  const auto tail = std::span(a).subspan(768);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::byte x) { return x != std::byte{0}; }));
}

}  // namespace
