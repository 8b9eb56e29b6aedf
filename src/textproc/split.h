// Internal: the lines of a text, split at every "\n", walked in place
// without building a list of them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace textproc::detail {

// Where the line that starts at start ends: its "\n" or the end of s. Most
// lines are short: the first bytes are looked at eight at a time in place,
// and only a longer line is left to find (memchr).
inline std::size_t lineEnd(std::string_view s, std::size_t start) {
  std::size_t i = start;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    for (const std::size_t stop = start + 32; i + 8 <= s.size() && i < stop; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      w ^= '\n' * ones;
      // The lowest byte flagged is the first line feed (a borrow can only
      // flag bytes above it).
      if (const std::uint64_t zero = (w - ones) & ~w & highs; zero != 0)
        return i + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
    }
  }
  const std::size_t nl = s.find('\n', i);
  return nl == std::string_view::npos ? s.size() : nl;
}

// The lines of s as views into it: "" is one empty line, "a\n" is "a" and "".
// A line's position in s is line.data() - s.data(). The bytes of a line may
// be overwritten once it has been visited: the walk only reads ahead of it.
class lineRange {
 public:
  explicit lineRange(std::string_view s) : s_(s) {}

  class iterator {
   public:
    iterator(std::string_view s, std::size_t start)
        : s_(s), start_(start), end_(start <= s.size() ? lineEnd(s, start) : start) {}
    std::string_view operator*() const { return s_.substr(start_, end_ - start_); }
    iterator& operator++() {
      start_ = end_ + 1;
      if (start_ <= s_.size()) end_ = lineEnd(s_, start_);
      return *this;
    }
    bool operator!=(const iterator& other) const { return start_ != other.start_; }

   private:
    std::string_view s_;
    std::size_t start_;
    std::size_t end_;
  };

  iterator begin() const { return {s_, 0}; }
  iterator end() const { return {s_, s_.size() + 1}; }

 private:
  std::string_view s_;
};

}  // namespace textproc::detail
