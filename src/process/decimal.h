// Decimal integers from text: the whole text, digits with an optional sign,
// within the range of the type.
//
// Thread safety: pure functions.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace process {

enum class plusSign { refused, allowed };

// Nothing when s holds anything else, or a number out of T's range. A minus
// sign is taken for signed types only; a plus sign where plus says so.
template <std::integral T>
std::optional<T> parseDecimal(std::string_view s, plusSign plus = plusSign::refused) {
  if (plus == plusSign::allowed && s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace process
