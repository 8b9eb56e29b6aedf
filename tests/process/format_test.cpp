/*
 * Checks the text helpers. formatDuration spells durations in hours, minutes and seconds, or in a
 * single sub-second unit. quote wraps a string in double quotes and escapes control bytes, invalid
 * UTF-8 and non-printing code points. logText quotes text and cuts it to at most 64 bytes,
 * reporting how many bytes were dropped.
 */
#include "process/format.h"

#include <gtest/gtest.h>

namespace process {
namespace {

using namespace std::chrono_literals;

TEST(Format, Durations) {
  // Below one second a single smaller unit is used (150ms, 2.5µs, 800ns). From one second up,
  // every larger unit down to seconds is written, so 1200s gives 20m0s.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0s, "0s"},
      {1s, "1s"},
      {30s, "30s"},
      {1200s, "20m0s"},
      {7205250ms, "2h0m5.25s"},
      {150ms, "150ms"},
      {1500ms, "1.5s"},
      {2500ns, "2.5\u00b5s"},
      {800ns, "800ns"},
      {1800s, "30m0s"},
      {3600s, "1h0m0s"},
      {-2s, "-2s"},
      {61s + 1ns, "1m1.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(Format, Quote) {
  // The usual control characters get named escapes and other bytes get \x, while printable UTF-8
  // is copied as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"ls -la", "\"ls -la\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r\x07\x08\x0c\x0b", "\"a\\nb\\tc\\r\\a\\b\\f\\v\""},
      {"\x1b[31m\x7f", "\"\\x1b[31m\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable Unicode stays
      {"\xff\xfe", "\"\\xff\\xfe\""},                                // bytes that are not UTF-8
      {"\xc2\xa0|\xe2\x80\x8b", "\"\\u00a0|\\u200b\""},              // non-printing code points
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

TEST(LogText, QuotedAndCutAtACharacterBoundary) {
  // Thirty three-byte characters make 90 bytes.
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xe2\x82\xac";  // 90 bytes, 3 a character
    return s;
  }();
  // Worked cut: 64 bytes would split the 22nd character, so the cut falls back to 63 bytes (21
  // characters) and 90 - 63 = 27 bytes are reported. For the long run of 'n', 100000 - 64 = 99936.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"build", "\"build\""},
      {"x\nterminal t exited", "\"x\\nterminal t exited\""},
      {std::string(64, 'n'), "\"" + std::string(64, 'n') + "\""},
      {std::string(100000, 'n'), "\"" + std::string(64, 'n') + "\"+99936 bytes"},
      {euros, "\"" + euros.substr(0, 63) + "\"+27 bytes"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logText(in), want) << in.size();
}

}  // namespace
}  // namespace process
