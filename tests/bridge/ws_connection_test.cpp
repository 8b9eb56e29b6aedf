// The WebSocket connection against the test bridge: a write to a bridge
// that stops reading ends once it has made no progress for the stall time;
// messages taken on arrival keep their order, and the reading stops while
// too many of their replies wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "bridge/connection.h"
#include "bridgekit.h"

namespace {

using namespace std::chrono_literals;

// A connection of the WebSocket dialer's to bridge; none when it fails.
std::shared_ptr<bridge::connection> dialedConnection(bridgekit::testBridge& bridge,
                                                     std::chrono::nanoseconds stall = bridge::writeStallTimeout) {
  process::stopSource stop;
  auto dialed = bridge::newWebSocketDialer(stall)->dial(bridge.url(), stop.token());
  EXPECT_FALSE(dialed.err) << dialed.err.message();
  if (dialed.err || !bridge.waitConnected(10s, 0)) return nullptr;
  return dialed.conn;
}

// Regression: with the bridge stalled, a large reply held its memory and
// the write mutex indefinitely.
TEST(WriteStall, AWriteWithoutProgressClosesTheConnection) {
  bridgekit::testBridge bridge;
  const auto conn = dialedConnection(bridge, 300ms);
  ASSERT_TRUE(conn);

  // A slow but steady reader is not a stall.
  const std::string mib(1 << 20, 'x');
  const std::string_view pieces[] = {mib, mib};
  EXPECT_FALSE(conn->writeBinaryPieces(pieces));

  bridge.pauseReading(true);
  const std::string big(std::size_t{256} << 20, 'y');  // far more than the socket buffers hold
  const auto started = std::chrono::steady_clock::now();
  const auto err = conn->writeBinary(big);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no progress"), std::string::npos) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  std::string message;
  EXPECT_TRUE(conn->read(message)) << "the connection should be closed";
}

// What the responder takes never reaches read(); while maxUnwrittenAnswers
// of its replies wait for a bridge that takes none, the connection reads no
// further.
TEST(TakeOnArrival, AnswersOutsideTheReaderAndStopsWhileTooManyWait) {
  bridgekit::testBridge bridge;
  const auto conn = dialedConnection(bridge);
  ASSERT_TRUE(conn);

  // Pings are answered with 1 MiB each, so the socket buffers fill after a
  // few and the rest wait in the connection.
  std::atomic<int> answered{0};
  conn->takeOnArrival([&](std::string_view message, std::string& reply) {
    bridge::v1::Envelope in;
    if (!in.ParseFromArray(message.data(), static_cast<int>(message.size())) || !in.sandbox().request().has_ping())
      return false;
    bridge::v1::Envelope out;
    auto* pong = out.mutable_sandbox()->mutable_response();
    pong->set_id(in.sandbox().request().id());
    pong->mutable_ping()->set_message(std::string(1 << 20, 'p'));
    reply = out.SerializeAsString();
    ++answered;
    return true;
  });

  constexpr int pings = 150;
  bridge.pauseReading(true);
  for (int i = 0; i < pings; ++i) {
    sandbox::v1::Request ping;
    ping.set_id(std::to_string(i));
    ping.mutable_ping()->set_message("ping");
    ASSERT_TRUE(bridge.send(ping));
  }
  sandbox::v1::Request stat;
  stat.set_id("stat");
  stat.mutable_stat()->set_path("file");
  ASSERT_TRUE(bridge.send(stat));

  // The connection reads once the reader waits for a message.
  std::string message;
  auto read = std::async(std::launch::async, [&] { return conn->read(message); });
  for (int last = -1; answered != last;) {  // until the answering stops
    last = answered;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(answered, static_cast<int>(bridge::maxUnwrittenAnswers));
  EXPECT_LT(answered, pings) << "answers went on while the bridge took none";

  bridge.pauseReading(false);
  for (int i = 0; i < pings; ++i) {
    const auto pong = bridge.awaitResponse(std::to_string(i), 30s);
    ASSERT_TRUE(pong) << "no answer to ping " << i;
    EXPECT_EQ(pong->ping().message().size(), std::size_t{1} << 20);
  }
  ASSERT_FALSE(read.get());
  bridge::v1::Envelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(message));
  EXPECT_EQ(envelope.sandbox().request().id(), "stat") << "only what the responder left reaches read()";
}

// Messages are taken in the order they came: while the reader has a
// message it was left, later ones wait for the reader too.
TEST(TakeOnArrival, MessagesBehindOneLeftToTheReaderGoToTheReader) {
  bridgekit::testBridge bridge;
  const auto conn = dialedConnection(bridge);
  ASSERT_TRUE(conn);

  auto idOf = [](std::string_view message) {
    bridge::v1::Envelope envelope;
    envelope.ParseFromArray(message.data(), static_cast<int>(message.size()));
    return envelope.sandbox().request().id();
  };
  std::atomic<int> taken{0};
  conn->takeOnArrival([&](std::string_view message, std::string&) {
    if (!idOf(message).starts_with("t")) return false;
    ++taken;
    return true;
  });
  auto send = [&](const std::string& id) {
    sandbox::v1::Request ping;
    ping.set_id(id);
    ping.mutable_ping()->set_message("ping");
    return bridge.send(ping);
  };

  ASSERT_TRUE(send("x1") && send("t1") && send("t2"));
  std::string message;
  ASSERT_FALSE(conn->read(message));
  EXPECT_EQ(idOf(message), "x1");
  std::this_thread::sleep_for(200ms);  // the reader is busy with x1
  EXPECT_EQ(taken, 0);
  for (const char* id : {"t1", "t2"}) {
    ASSERT_FALSE(conn->read(message));
    EXPECT_EQ(idOf(message), id);
  }

  // Once the reader waits again, a message behind none is taken where it
  // arrives. Until the reader is back in read() it still counts as busy
  // with t2, and a message that comes first goes to it: then try again.
  for (int attempt = 0; attempt < 10 && taken == 0; ++attempt) {
    auto read = std::async(std::launch::async, [&] { return conn->read(message); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(send("t" + std::to_string(3 + attempt)));
    for (int i = 0; i < 100 && taken == 0; ++i) {
      if (read.wait_for(20ms) == std::future_status::ready) break;
    }
    if (taken == 0) {
      ASSERT_FALSE(read.get());
      continue;
    }
    conn->close();
    EXPECT_TRUE(read.get()) << "the taken message must not reach read()";
  }
  EXPECT_EQ(taken, 1) << "a message behind none is taken where it arrives";
}

}  // namespace

namespace {

// Regression: the dialer read the system's CA bundle at start-up, for a ws
// bridge too. It reads it at the first wss dial, once.
TEST(TrustStore, ReadAtTheFirstWssDialOnly) {
  bridgekit::testBridge bridge;
  int loads = 0;
  const auto dialer = bridge::newWebSocketDialer(bridge::writeStallTimeout, [&](auto&) { ++loads; });
  process::stopSource stop;
  const auto plain = dialer->dial(bridge.url(), stop.token());
  ASSERT_FALSE(plain.err) << plain.err.message();
  EXPECT_EQ(loads, 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(dialer->dial("wss://127.0.0.1:1/sidecar", stop.token()).err);
  EXPECT_EQ(loads, 1);
}

}  // namespace
