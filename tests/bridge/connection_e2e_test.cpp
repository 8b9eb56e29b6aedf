// The real sidecar against the test bridge: announcement, reconnection,
// dispatch of every kind of envelope, and the write path under load.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridgekit.h"

namespace {

using namespace std::chrono_literals;
using bridgekit::sidecarLaunch;
using bridgekit::tempDir;
using bridgekit::testBridge;

class Connection : public testing::Test {
 protected:
  void SetUp() override {
    sidecarLaunch launch;
    launch.binary = SIDECAR_BINARY;
    launch.sharedFolder = folder_.path();
    ASSERT_TRUE(bridge_.startSidecar(launch));
    ASSERT_TRUE(bridge_.waitConnected());
  }

  sandbox::v1::Response call(sandbox::v1::Request request) {
    auto reply = bridge_.call(request);
    EXPECT_TRUE(reply) << "no reply to " << request.id();
    return reply.value_or(sandbox::v1::Response{});
  }

  tempDir folder_;
  testBridge bridge_;
};

TEST_F(Connection, AnnouncesItselfAndAgainAfterReconnecting) {
  auto ping = bridge_.nextSidecarRequest();
  auto mount = bridge_.nextSidecarRequest();
  ASSERT_TRUE(ping && mount);
  EXPECT_EQ(ping->id(), "1");
  EXPECT_EQ(ping->ping().message(), "ping");
  EXPECT_EQ(mount->id(), "2");
  const auto folder = folder_.path().substr(folder_.path().rfind('/') + 1);
  EXPECT_EQ(mount->mount().folder_name(), folder);
  // The bridge's replies are only logged.
  EXPECT_TRUE(bridge_.waitForLog("pong received (id=1, message=pong)"));
  EXPECT_TRUE(bridge_.waitForLog("mount registered (id=2, path=/mnt/shared)"));

  bridge_.dropConnection();
  ASSERT_TRUE(bridge_.waitConnected());
  EXPECT_EQ(bridge_.connectionCount(), 2);
  ping = bridge_.nextSidecarRequest();
  mount = bridge_.nextSidecarRequest();
  ASSERT_TRUE(ping && mount);
  EXPECT_EQ(ping->id(), "3");
  EXPECT_EQ(mount->id(), "4");
  EXPECT_TRUE(bridge_.waitForLog("connection lost, reconnecting..."));
  EXPECT_TRUE(bridge_.waitForLog("sending mount request (folder=" + folder + ")"));
}

TEST_F(Connection, AnswersPingAndRefusesWhatItDoesNotServe) {
  sandbox::v1::Request ping;
  ping.set_id("abc");
  ping.mutable_ping()->set_message("hello");
  const auto pong = call(ping);
  EXPECT_EQ(pong.id(), "abc");
  EXPECT_EQ(pong.ping().message(), "pong");

  sandbox::v1::Request mount;
  mount.set_id("m");
  mount.mutable_mount()->set_folder_name("x");
  sandbox::v1::Request empty;
  empty.set_id("e");
  for (const auto& request : {mount, empty}) {
    const auto reply = call(request);
    EXPECT_EQ(reply.id(), request.id());
    EXPECT_EQ(reply.error().code(), 22);
    EXPECT_EQ(reply.error().message(), "invalid path");
  }
}

TEST_F(Connection, SurvivesAndDropsWhatItCannotUse) {
  ASSERT_TRUE(bridge_.sendRaw("\xff\xff\xff\xff garbage"));
  EXPECT_TRUE(bridge_.waitForLog("decode failed: "));

  ASSERT_TRUE(bridge_.sendRaw(""));  // an empty message is an empty envelope
  EXPECT_TRUE(bridge_.waitForLog("ignoring unexpected bridge message"));

  bridge::v1::Envelope emptySandbox, emptyTerminal, terminalResponse;
  emptySandbox.mutable_sandbox();
  emptyTerminal.mutable_terminal();
  terminalResponse.mutable_terminal()->mutable_response()->set_type("finish");
  ASSERT_TRUE(bridge_.sendEnvelope(emptySandbox));
  ASSERT_TRUE(bridge_.sendEnvelope(emptyTerminal));
  ASSERT_TRUE(bridge_.sendEnvelope(terminalResponse));
  EXPECT_TRUE(bridge_.waitForLog("ignoring empty sandbox message"));
  EXPECT_TRUE(bridge_.waitForLog("ignoring empty terminal message"));
  EXPECT_TRUE(bridge_.waitForLog("ignoring unexpected terminal response"));

  // A text frame holding an envelope is served like a binary one.
  bridge::v1::Envelope env;
  auto* request = env.mutable_sandbox()->mutable_request();
  request->set_id("text");
  request->mutable_ping();
  ASSERT_TRUE(bridge_.sendRaw(env.SerializeAsString(), /*binary=*/false));
  const auto reply = bridge_.awaitResponse("text");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ping().message(), "pong");
  EXPECT_FALSE(bridge_.nextOtherEnvelope(100ms));  // nothing else came back
}

// A reply that cannot be encoded must not leave the bridge waiting.
TEST_F(Connection, UnencodableReplyIsAnsweredWithAnError) {
  std::ofstream(folder_.file("\xff-not-utf8")) << "x";
  sandbox::v1::Request list;
  list.set_id("ls");
  list.mutable_read_dir();
  const auto reply = call(list);
  EXPECT_EQ(reply.id(), "ls");
  EXPECT_EQ(reply.error().code(), 5);
  EXPECT_NE(reply.error().message().find("not valid UTF-8"), std::string::npos);
  EXPECT_TRUE(bridge_.waitForLog("failed to send response: "));
}

TEST_F(Connection, ConcurrentRepliesArriveWhole) {
  constexpr int count = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < count; i += 4) {
        sandbox::v1::Request ping;
        ping.set_id("p" + std::to_string(i));
        ping.mutable_ping();
        bridge_.send(ping);
      }
    });
  }
  for (auto& s : senders) s.join();
  for (int i = 0; i < count; ++i) {
    const auto reply = bridge_.awaitResponse("p" + std::to_string(i));
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->ping().message(), "pong");
  }
  EXPECT_EQ(bridge_.responsesReceived(), static_cast<std::size_t>(count));
  EXPECT_FALSE(bridge_.nextOtherEnvelope(50ms));  // nothing undecodable arrived
}

TEST_F(Connection, StopWhileTheBridgeIsQuietEndsPromptly) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge_.stopSidecar(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(bridge_.log().find("sidecar shutting down"), std::string::npos);
}

}  // namespace
