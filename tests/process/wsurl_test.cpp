/*
 * Tests wsurl::Normalize, which turns an address into a full WebSocket URL. It adds a ws scheme
 * when none is given, puts the default path in place of an empty or "/" path while keeping any
 * query, and leaves any other path alone. Each case checks both fields of the result: on success
 * err is unset, and on failure url is empty and err's message gives the reason.
 */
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
      {"WSS://h:65535", "WSS://h:65535/sidecar"},  // schemes ignore case
      {"ws://h:", "ws://h:/sidecar"},              // an empty port is the scheme's own
      {"ws://[::1]:5", "ws://[::1]:5/sidecar"},
  };
  for (const auto& [raw, want] : cases) {
    const auto got = wsurl::Normalize(raw, "/sidecar");
    EXPECT_FALSE(got.err) << raw << ": " << got.err.message();
    EXPECT_EQ(got.url, want) << raw;
  }
  // A default path without its leading slash still gets one, and an empty default leaves just "/".
  EXPECT_EQ(wsurl::Normalize("ws://h", "sidecar").url, "ws://h/sidecar");
  EXPECT_EQ(wsurl::Normalize("ws://h", "").url, "ws://h/");
}

TEST(Normalize, RefusesWhatIsNotAURL) {
  // Each input is malformed in one way: a non-numeric port, an unclosed IPv6 bracket, a space, a
  // bad percent escape, a control byte.
  for (const std::string raw : {"ws://h:abc", "ws://[::1", "ws://h/a b", "ws://h/%zz", "ws://h\x01/"}) {
    const auto got = wsurl::Normalize(raw, "/sidecar");
    EXPECT_TRUE(got.err) << raw;
    EXPECT_TRUE(got.url.empty());
  }
}

// Regression: these were dialled (a port past 65535 wrapped to another, a
// scheme no dial takes was retried for twenty minutes).
TEST(Normalize, RefusesWhatNoDialCouldReach) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:99999", "\"ws://127.0.0.1:99999\": the port 99999 is outside 1-65535"},
      {"127.0.0.1:0", "\"ws://127.0.0.1:0\": the port 0 is outside 1-65535"},
      {"ws://h:123456789012345678901234567890",
       "\"ws://h:123456789012345678901234567890\": the port "
       "123456789012345678901234567890 is outside 1-65535"},
      {"http://127.0.0.1:1", "\"http://127.0.0.1:1\": the scheme \"http\" is not ws or wss"},
      {"file:///tmp/x", "\"file:///tmp/x\": the scheme \"file\" is not ws or wss"},
      {"ws:///sidecar", "\"ws:///sidecar\": no host"},
  };
  for (const auto& [raw, message] : cases) {
    const auto got = wsurl::Normalize(raw, "/sidecar");
    EXPECT_EQ(got.err.message(), message) << raw;
    EXPECT_TRUE(got.url.empty());
  }
}

}  // namespace
