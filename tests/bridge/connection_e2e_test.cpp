// The real sidecar against the test bridge: announcement, reconnection,
// dispatch of every kind of envelope, and the write path under load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sidecar_fixture.h"

namespace {

using namespace std::chrono_literals;
using bridgekit::sidecarLaunch;
using bridgekit::tempDir;
using bridgekit::testBridge;

// Runs the fixture's start() before each test body, so every test begins with a sidecar already
// connected to bridge.
class Connection : public SidecarTest {
 protected:
  void SetUp() override { start(); }

  // A missing reply records a failure but still returns an empty Response, so the test's later
  // expectations fail rather than dereferencing nothing.
  sandbox::v1::Response call(sandbox::v1::Request request) {
    auto reply = bridge.call(request);
    EXPECT_TRUE(reply) << "no reply to " << request.id();
    return reply.value_or(sandbox::v1::Response{});
  }
};

// Each connection opens with a ping and then a mount of the shared folder's last path component;
// ids keep counting across connections, so after one reconnect they are "3" and "4", not "1" and
// "2" again.
TEST_F(Connection, AnnouncesItselfAndAgainAfterReconnecting) {
  auto ping = bridge.nextSidecarRequest();
  auto mount = bridge.nextSidecarRequest();
  ASSERT_TRUE(ping && mount);
  EXPECT_EQ(ping->id(), "1");
  EXPECT_EQ(ping->ping().message(), "ping");
  EXPECT_EQ(mount->id(), "2");
  // The text after the last '/', e.g. "abc" from "/tmp/x/abc"; with no '/' rfind gives npos, npos
  // + 1 wraps to 0, and the whole path is kept.
  const auto name = folder.path().substr(folder.path().rfind('/') + 1);
  EXPECT_EQ(mount->mount().folder_name(), name);
  // The bridge's replies are only logged.
  EXPECT_TRUE(bridge.waitForLog("pong received (id=1, message=pong)"));
  EXPECT_TRUE(bridge.waitForLog("mount registered (id=2, path=/mnt/shared)"));

  bridge.dropConnection();
  ASSERT_TRUE(bridge.waitConnected());
  // A count of 2 shows that exactly one new connection followed the drop.
  EXPECT_EQ(bridge.connectionCount(), 2);
  ping = bridge.nextSidecarRequest();
  mount = bridge.nextSidecarRequest();
  ASSERT_TRUE(ping && mount);
  EXPECT_EQ(ping->id(), "3");
  EXPECT_EQ(mount->id(), "4");
  EXPECT_TRUE(bridge.waitForLog("connection lost, reconnecting..."));
  EXPECT_TRUE(bridge.waitForLog("sending mount request (folder=" + name + ")"));
}

// Mount requests coming from the bridge and requests with no payload set both get an error reply
// with their own id, code 22 and "invalid path".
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
  // Each bad or unused input is only logged; the connection stays up, which the text-frame request
  // below shows by still being answered.
  ASSERT_TRUE(bridge.sendRaw("\xff\xff\xff\xff garbage"));
  EXPECT_TRUE(bridge.waitForLog("decode failed: "));

  ASSERT_TRUE(bridge.sendRaw(""));  // an empty message is an empty envelope
  EXPECT_TRUE(bridge.waitForLog("ignoring unexpected bridge message"));

  // Envelopes with an empty sandbox or terminal part, and a terminal response arriving at the
  // sidecar, are each logged as ignored and produce no reply.
  bridge::v1::Envelope emptySandbox, emptyTerminal, terminalResponse;
  emptySandbox.mutable_sandbox();
  emptyTerminal.mutable_terminal();
  terminalResponse.mutable_terminal()->mutable_response()->set_type("finish");
  ASSERT_TRUE(bridge.sendEnvelope(emptySandbox));
  ASSERT_TRUE(bridge.sendEnvelope(emptyTerminal));
  ASSERT_TRUE(bridge.sendEnvelope(terminalResponse));
  EXPECT_TRUE(bridge.waitForLog("ignoring empty sandbox message"));
  EXPECT_TRUE(bridge.waitForLog("ignoring empty terminal message"));
  EXPECT_TRUE(bridge.waitForLog("ignoring unexpected terminal response"));

  // A text frame holding an envelope is served like a binary one.
  bridge::v1::Envelope env;
  auto* request = env.mutable_sandbox()->mutable_request();
  request->set_id("text");
  request->mutable_ping();
  ASSERT_TRUE(bridge.sendRaw(env.SerializeAsString(), /*binary=*/false));
  const auto reply = bridge.awaitResponse("text");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ping().message(), "pong");
  // The short wait shows that none of the ignored messages above produced an envelope of its own.
  EXPECT_FALSE(bridge.nextOtherEnvelope(100ms));  // nothing else came back
}

// Regression: a request holding text that is not valid UTF-8 (or cut short)
// got no reply at all, and the bridge waited for ever.
TEST_F(Connection, UndecodableRequestsAreAnsweredWhenTheirIdCanBeRead) {
  // Overwrites bytes.size() bytes at the first occurrence of placeholder; placeholder and
  // replacement have the same length ("PATH" and four bytes, "CMD" and three), so the length
  // prefixes already encoded stay correct.
  const auto patched = [](std::string wire, const std::string& placeholder, const std::string& bytes) {
    return wire.replace(wire.find(placeholder), bytes.size(), bytes);
  };
  const auto request = [](const std::string& id, const std::string& path, std::size_t data) {
    bridge::v1::Envelope env;
    auto* r = env.mutable_sandbox()->mutable_request();
    r->set_id(id);
    r->mutable_write_file()->set_path(path);
    r->mutable_write_file()->set_data(std::string(data, 'd'));
    return env.SerializeAsString();
  };
  // Dropping the last two bytes leaves a message that no longer parses whole, while its id must
  // still be answered.
  const auto cut = request("cut", "f", 0);
  const std::pair<std::string, std::string> files[] = {
      {"bad-path", patched(request("bad-path", "PATH", 0), "PATH", "P\xff\xfeH")},
      {"large", patched(request("large", "PATH", 256 << 10), "PATH", "P\xff\xfeH")},  // decoded off the io thread
      {"cut", cut.substr(0, cut.size() - 2)},
  };
  for (const auto& [id, bytes] : files) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(bridge.sendRaw(bytes));
    const auto reply = bridge.awaitResponse(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error().code(), 22);
    EXPECT_EQ(reply->error().message(), "invalid path");
  }

  // The bad bytes go into the command text; the reply is a terminal response found by its action
  // id, of type "error", naming the same terminal.
  bridge::v1::Envelope run;
  auto* command = run.mutable_terminal()->mutable_request();
  command->set_type("command");
  command->set_terminal("build");
  command->set_action_id("act");
  command->set_command("echo CMD");
  ASSERT_TRUE(bridge.sendRaw(patched(run.SerializeAsString(), "CMD", "\xed\xa0\x80")));
  const auto reply = bridge.nextTerminalResponse("act");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), "error");
  EXPECT_EQ(reply->terminal(), "build");
  EXPECT_EQ(reply->result(), "Invalid message: malformed wire data or text that is not valid UTF-8");
}

// A reply that cannot be encoded must not leave the bridge waiting. (A
// listing leaves out names that are not UTF-8, so the shared folder's own
// path carries one here, and with it every error message.)
TEST_F(Connection, UnencodableReplyIsAnsweredWithAnError) {
  // A directory whose name is not valid UTF-8 sits above the shared folder, so every path-bearing
  // error message carries it.
  const std::string odd = folder.file("\xff-not-utf8");
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((odd + "/shared").c_str(), 0755), 0);
  // A second bridge and sidecar of its own, since the shared folder is fixed when the sidecar is
  // launched.
  testBridge oddBridge;
  sidecarLaunch launch;
  launch.binary = SIDECAR_BINARY;
  launch.sharedFolder = odd + "/shared";
  ASSERT_TRUE(oddBridge.startSidecar(launch));
  ASSERT_TRUE(oddBridge.waitConnected());
  sandbox::v1::Request stat;
  stat.set_id("st");
  stat.mutable_stat()->set_path("missing");
  const auto reply = oddBridge.call(stat);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), "st");
  // The stat's error names the odd path, that reply cannot be encoded, so the sidecar logs the
  // failure and sends code 5 with a message about UTF-8 instead.
  EXPECT_EQ(reply->error().code(), 5);
  EXPECT_NE(reply->error().message().find("not valid UTF-8"), std::string::npos);
  EXPECT_TRUE(oddBridge.waitForLog("failed to send response: "));
}

TEST_F(Connection, ConcurrentRepliesArriveWhole) {
  constexpr int count = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // Thread t sends ids t, t + 4, t + 8, and so on, so the 3000 pings leave from four threads at
    // once and their writes interleave.
    senders.emplace_back([&, t] {
      for (int i = t; i < count; i += 4) {
        sandbox::v1::Request ping;
        ping.set_id("p" + std::to_string(i));
        ping.mutable_ping();
        bridge.send(ping);
      }
    });
  }
  for (auto& s : senders) s.join();
  for (int i = 0; i < count; ++i) {
    const auto reply = bridge.awaitResponse("p" + std::to_string(i));
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->ping().message(), "pong");
  }
  // The count matching exactly shows no reply was duplicated, and each one parsed whole.
  EXPECT_EQ(bridge.responsesReceived(), static_cast<std::size_t>(count));
  EXPECT_FALSE(bridge.nextOtherEnvelope(50ms));  // nothing undecodable arrived
}

// Messages beyond the WebSocket layer's usual 16 MiB limit, both ways.
TEST_F(Connection, CarriesMessagesLargerThanSixteenMebibytes) {
  // 20 << 20 is 20971520 bytes; the pattern repeats every 23 bytes, so a chunk delivered out of
  // place would not compare equal.
  constexpr std::size_t size = 20 << 20;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  // The temporary ofstream creates the file empty before the write request.
  std::ofstream(folder.path() + "/big");
  sandbox::v1::Request write;
  write.set_id("w");
  write.mutable_write_file()->set_path("big");
  write.mutable_write_file()->set_data(data);
  EXPECT_EQ(bridge.call(write, 60s).value_or(sandbox::v1::Response{}).write_file().bytes_written(),
            static_cast<std::int64_t>(size));

  sandbox::v1::Request read;
  read.set_id("r");
  read.mutable_read_file()->set_path("big");
  read.mutable_read_file()->set_size(static_cast<std::int64_t>(size));
  const auto reply = bridge.call(read, 60s);
  ASSERT_TRUE(reply);
  // Compared with == rather than EXPECT_EQ, so a failure prints only the size and not twenty
  // mebibytes of data.
  EXPECT_TRUE(reply->read_file().data() == data) << "read back " << reply->read_file().data().size() << " bytes";
}

// A stop with no traffic must end with status 0, within 3 seconds, and log the shutdown.
TEST_F(Connection, StopWhileTheBridgeIsQuietEndsPromptly) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge.stopSidecar(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(bridge.log().find("sidecar shutting down"), std::string::npos);
}

// An HTTP proxy that serves one CONNECT: it records the request head, sends
// the tunnel to the test bridge on loopback whatever host was asked for, and
// relays bytes both ways until one side closes.
class connectProxy {
 public:
  explicit connectProxy(std::uint16_t bridgePort) : bridgePort_(bridgePort) {
    // FD_CLOEXEC keeps the listener out of the sidecar process the test starts.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(listener_, F_SETFD, FD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding port 0 on loopback lets the kernel choose a port, which getsockname then reads back
    // into a.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "the proxy cannot listen";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~connectProxy() {
    // done_ is set before the join, so serve's 100 ms polls notice it and return; the listener is
    // closed only after the thread stops using it.
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Taken under the mutex because serve writes head_ from its own thread.
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    // Polls in 100 ms steps until a client waits or done_ is set; only one client is ever
    // accepted.
    while (!done_ && ::poll(&waiting, 1, 100) == 0) {
    }
    if (done_) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the request head, or until the client closes or fails.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      head_ = head;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(bridgePort_);
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The 200 answer goes out only once the upstream connection to the bridge has succeeded;
    // otherwise both sockets are simply closed.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(client, established.data(), established.size()) == static_cast<ssize_t>(established.size()))
      relay(client, upstream);
    ::close(upstream);
    ::close(client);
  }
  // Whatever one side sends is written in full to the other (fds[1 - i]); the relay ends on end of
  // file, a failed read or write, a poll error, or done_.
  void relay(int client, int upstream) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[65536];
    while (!done_) {
      if (::poll(fds, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
          const auto w = ::write(fds[1 - i].fd, buf + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  std::uint16_t bridgePort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

// A bridge that is not on loopback is reached through the HTTP proxy of the
// environment; the sidecar leaves the name to the proxy to resolve.
TEST(Tunnel, ReachesTheBridgeThroughAConnectProxy) {
  tempDir folder;
  testBridge bridge;
  connectProxy proxy(bridge.port());
  // A .invalid name never resolves, so reaching the bridge at all shows the sidecar left the name
  // to the proxy.
  const auto authority = "bridge.invalid:" + std::to_string(bridge.port());
  sidecarLaunch launch;
  launch.binary = SIDECAR_BINARY;
  launch.sharedFolder = folder.path();
  launch.extraArgs = {"--ws", "ws://" + authority};
  // The other proxy variables are set empty, so values inherited from the test's own environment
  // play no part.
  launch.env = {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                {"http_proxy", ""},
                {"NO_PROXY", ""},
                {"no_proxy", ""}};
  ASSERT_TRUE(bridge.startSidecar(launch));
  ASSERT_TRUE(bridge.waitConnected()) << bridge.log();
  // rfind with position 0 checks that the head starts with the CONNECT line naming the unresolved
  // host and port.
  EXPECT_EQ(proxy.head().rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << proxy.head();

  sandbox::v1::Request ping;
  ping.set_id("through");
  ping.mutable_ping();
  const auto reply = bridge.call(ping);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ping().message(), "pong");
  EXPECT_EQ(bridge.stopSidecar(), 0);
}

}  // namespace
