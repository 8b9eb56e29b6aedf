#include "process/wsurl.h"

#include <gtest/gtest.h>

namespace {

TEST(Normalize, CompletesTheAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:19780", "ws://127.0.0.1:19780/sidecar"},
      {"ws://127.0.0.1:19780", "ws://127.0.0.1:19780/sidecar"},
      {"ws://127.0.0.1:19780/", "ws://127.0.0.1:19780/sidecar"},
      {"ws://h:1/other?x=1", "ws://h:1/other?x=1"},
      {"ws://h:1/?x=1", "ws://h:1/sidecar?x=1"},
      {"wss://example.com", "wss://example.com/sidecar"},
      {"http://h:1", "http://h:1/sidecar"},  // the scheme is not checked here
      {"ws://[::1]:5", "ws://[::1]:5/sidecar"},
  };
  for (const auto& [raw, want] : cases) {
    const auto got = wsurl::Normalize(raw, "/sidecar");
    EXPECT_FALSE(got.err) << raw << ": " << got.err.message();
    EXPECT_EQ(got.url, want) << raw;
  }
  EXPECT_EQ(wsurl::Normalize("ws://h", "sidecar").url, "ws://h/sidecar");
  EXPECT_EQ(wsurl::Normalize("ws://h", "").url, "ws://h/");
}

TEST(Normalize, RefusesWhatIsNotAURL) {
  for (const std::string raw : {"ws://h:abc", "ws://[::1", "ws://h/a b", "ws://h/%zz", "ws://h\x01/"}) {
    const auto got = wsurl::Normalize(raw, "/sidecar");
    EXPECT_TRUE(got.err) << raw;
    EXPECT_TRUE(got.url.empty());
  }
}

}  // namespace
