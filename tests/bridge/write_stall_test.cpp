// A write to a bridge that stops reading ends once it has made no progress
// for the stall time, so a stalled bridge cannot hold a write for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge/connection.h"
#include "bridgekit.h"

namespace {

using namespace std::chrono_literals;

// Regression: with the bridge stalled, a large reply held its memory and
// the write mutex indefinitely.
TEST(WriteStall, AWriteWithoutProgressClosesTheConnection) {
  bridgekit::testBridge bridge;
  auto dialer = bridge::newWebSocketDialer(300ms);
  process::stopSource stop;
  auto dialed = dialer->dial(bridge.url(), stop.token());
  ASSERT_FALSE(dialed.err) << dialed.err.message();
  ASSERT_TRUE(bridge.waitConnected(10s, 0));

  // A slow but steady reader is not a stall.
  const std::string mib(1 << 20, 'x');
  const std::string_view pieces[] = {mib, mib};
  EXPECT_FALSE(dialed.conn->writeBinaryPieces(pieces));

  bridge.pauseReading(true);
  const std::string big(std::size_t{256} << 20, 'y');  // far more than the socket buffers hold
  const auto started = std::chrono::steady_clock::now();
  const auto err = dialed.conn->writeBinary(big);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no progress"), std::string::npos) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  std::string message;
  EXPECT_TRUE(dialed.conn->read(message)) << "the connection should be closed";
}

}  // namespace
