// The connection loop and the write path, against a scripted dialer and an
// in-memory connection, with time driven by a manual clock.
#include "bridge/sidecar.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/wire.h"
#include "process/log.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

class fakeConnection final : public connection {
 public:
  process::error read(std::string& message) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (inbox_.empty()) return process::error("use of closed network connection");
    message = std::move(inbox_.front());
    inbox_.pop_front();
    return {};
  }
  process::error writeBinary(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (closed_ || failWrites_) return process::error("use of closed network connection");
    written_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  // Held writes are taken but not written until releaseWrites().
  void writeOwned(std::string bytes, std::function<void(process::error)> done) override {
    {
      std::lock_guard lock(mu_);
      if (holding_) {
        held_.emplace_back(std::move(bytes), std::move(done));
        cv_.notify_all();
        return;
      }
    }
    connection::writeOwned(std::move(bytes), std::move(done));
  }
  void holdWrites() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void releaseWrites() {
    std::unique_lock lock(mu_);
    holding_ = false;
    auto held = std::move(held_);
    lock.unlock();
    for (auto& [bytes, done] : held) connection::writeOwned(std::move(bytes), std::move(done));
  }
  // The held writes go unwritten and untold, as with a connection that is
  // destroyed with writes still in its outbox.
  void dropHeldWrites() {
    decltype(held_) dropped;  // let go of after the unlock
    std::lock_guard lock(mu_);
    dropped.swap(held_);
  }
  std::size_t heldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void takeOnArrival(responder take, std::function<void()> caughtUp) override {
    std::lock_guard lock(mu_);
    responder_ = std::move(take);
    caughtUp_ = std::move(caughtUp);
    cv_.notify_all();
  }
  responder waitResponder() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return bool(responder_); });
    return responder_;
  }
  // What the connection calls once the reading has caught up.
  std::function<void()> caughtUp() {
    std::lock_guard lock(mu_);
    return caughtUp_;
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void deliver(std::string message) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(message));
    cv_.notify_all();
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }
  bool waitWritten(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return written_.size() >= n; });
  }
  std::size_t writtenCount() {
    std::lock_guard lock(mu_);
    return written_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> written_;
  bool closed_ = false;
  bool failWrites_ = false;
  bool holding_ = false;
  std::vector<std::pair<std::string, std::function<void(process::error)>>> held_;
  responder responder_;
  std::function<void()> caughtUp_;
};

// Dials by script; records the clock at every attempt.
class scriptedDialer final : public dialer {
 public:
  scriptedDialer(const process::clock& clock, std::function<dialResult(int attempt)> script)
      : clock_(clock), script_(std::move(script)) {}
  dialResult dial(const std::string&, const process::stopToken&) override {
    std::lock_guard lock(mu_);
    times_.push_back(clock_.now());
    return script_(static_cast<int>(times_.size()) - 1);
  }
  std::vector<process::timePoint> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  const process::clock& clock_;
  std::function<dialResult(int)> script_;
  std::mutex mu_;
  std::vector<process::timePoint> times_;
};

dialResult refused() { return {nullptr, process::error("connection refused")}; }

// Records log messages; the exit is recorded instead of taken.
struct harness {
  process::manualClock clock{true};
  process::stopSource stop;
  std::mutex mu;
  std::vector<std::string> lines;
  process::logObserver observer{[this](std::string_view m) {
    std::lock_guard lock(mu);
    lines.emplace_back(m);
  }};
  std::atomic<int> exitStatus{-1};

  std::shared_ptr<sidecar> make(dialer& d, std::string folderName = "s") {
    sidecarEnvironment env;
    env.dial = &d;
    env.clock = &clock;
    env.exit = [this](int status) {
      exitStatus = status;
      stop.requestStop();
    };
    return std::make_shared<sidecar>(sidecarConfig{"/s", "ws://bridge", std::move(folderName), {}}, std::move(env));
  }
  std::vector<std::string> matching(std::string_view prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

// A record whose first dial gives conn, its connection loop on a thread of
// its own until the stop.
struct connectedRecord {
  explicit connectedRecord(harness& owner, std::string folderName = "s")
      : h(owner),
        dialer(owner.clock,
               [this](int attempt) -> dialResult {
                 if (attempt == 0) return {conn, {}};
                 return refused();
               }),
        record(owner.make(dialer, std::move(folderName))),
        loop([this] { record->runWithReconnect(h.stop.token()); }) {}
  ~connectedRecord() {
    h.stop.requestStop();
    if (loop.joinable()) loop.join();
  }

  harness& h;
  std::shared_ptr<fakeConnection> conn = std::make_shared<fakeConnection>();
  scriptedDialer dialer;
  std::shared_ptr<sidecar> record;
  std::thread loop;
};

std::vector<long> secondsSince(process::timePoint start, const std::vector<process::timePoint>& times) {
  std::vector<long> out;
  for (auto t : times) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
  return out;
}

TEST(ConnectionLoop, BacksOffThenExitsAfterTwentyMinutes) {
  harness h;
  const auto start = h.clock.now();
  scriptedDialer dialer(h.clock, [](int) { return refused(); });
  h.make(dialer)->runWithReconnect(h.stop.token());

  EXPECT_EQ(h.exitStatus, exitCodeTimeout);
  std::vector<long> want = {0, 1, 3, 7, 15, 31};
  for (long t = 61; t <= 1201; t += 30) want.push_back(t);
  EXPECT_EQ(secondsSince(start, dialer.times()), want);

  const auto failures = h.matching("ws connect failed: ");
  ASSERT_EQ(failures.size(), want.size() - 1);
  const std::vector<std::string> delays = {"1s", "2s", "4s", "8s", "16s", "30s", "30s"};
  for (std::size_t i = 0; i < delays.size(); ++i)
    EXPECT_EQ(failures[i], "ws connect failed: connection refused, retrying in " + delays[i]);
  EXPECT_EQ(h.matching("unable to connect for "),
            std::vector<std::string>{"unable to connect for 20m0s, exiting with code 1012"});
}

TEST(ConnectionLoop, ClockAndDelayRestartWhenAConnectionEnds) {
  harness h;
  const auto start = h.clock.now();
  auto conn = std::make_shared<fakeConnection>();
  scriptedDialer dialer(h.clock, [&](int attempt) -> dialResult {
    if (attempt == 1) return {conn, {}};
    return refused();
  });
  auto record = h.make(dialer);
  std::thread loop([&] { record->runWithReconnect(h.stop.token()); });

  ASSERT_TRUE(conn->waitWritten(2));  // ping and mount
  h.clock.advance(1000s);             // a long, healthy connection
  conn->close();                      // the bridge goes away
  loop.join();

  EXPECT_EQ(h.exitStatus, exitCodeTimeout);
  const auto times = secondsSince(start, dialer.times());
  // The allowance counts from the drop at 1001 s, with the delay back at 1 s.
  EXPECT_EQ(times[2], 1001);
  EXPECT_EQ(times[3], 1002);
  EXPECT_GE(times.back() - 1001, 1200);
  EXPECT_LT(times[times.size() - 2] - 1001, 1200);
  EXPECT_EQ(h.matching("connection lost, reconnecting...").size(), 1u);
  EXPECT_EQ(h.matching("ws connected").size(), 1u);
}

TEST(ConnectionLoop, FailedPingRedialsAtOnce) {
  harness h;
  const auto start = h.clock.now();
  auto broken = std::make_shared<fakeConnection>();
  broken->failWrites();
  auto healthy = std::make_shared<fakeConnection>();
  scriptedDialer dialer(h.clock, [&](int attempt) -> dialResult {
    if (attempt == 0) return {broken, {}};
    if (attempt == 1) return {healthy, {}};
    return refused();
  });
  auto record = h.make(dialer);
  std::thread loop([&] { record->runWithReconnect(h.stop.token()); });
  ASSERT_TRUE(healthy->waitWritten(2));
  h.stop.requestStop();
  loop.join();

  EXPECT_EQ(secondsSince(start, dialer.times()), (std::vector<long>{0, 0}));
  ASSERT_EQ(h.matching("ping failed: ").size(), 1u);
  EXPECT_EQ(h.matching("ws write failed (").size(), 1u);
  EXPECT_EQ(h.matching("sending mount request (folder=s)").size(), 1u);
}

TEST(WritePath, EncodingFailureWritesNothingAndDisconnectedWritesFail) {
  harness h;
  connectedRecord c(h);
  auto& conn = c.conn;
  auto& record = c.record;
  ASSERT_TRUE(conn->waitWritten(2));

  terminal::v1::Response bad;
  bad.set_result("\xff");
  EXPECT_TRUE(record->sendTerminalResponse(bad));
  EXPECT_EQ(conn->writtenCount(), 2u);
  EXPECT_TRUE(h.matching("ws write failed").empty());

  conn->close();  // disconnected: the record still holds the closed connection
  c.loop.join();
  terminal::v1::Response fine;
  fine.set_type("update");
  // Handed over without waiting: the failed write is logged when it fails.
  EXPECT_FALSE(record->sendTerminalResponse(fine));
  const auto size = encodeTerminalResponse(fine).bytes.size();
  EXPECT_EQ(h.matching("ws write failed ("), std::vector<std::string>{"ws write failed (" + std::to_string(size) +
                                                                      " bytes): use of closed network connection"});
}

// The record has the connection route messages where they arrive: a ping
// answered there and then, stats gathered for a worker once the reading has
// caught up, other requests handed to the workers, an undecodable one
// dropped (its id cannot be read); a large message is left to the read loop.
TEST(WritePath, MessagesAreTakenOnArrival) {
  harness h;
  connectedRecord c(h);
  const auto take = c.conn->waitResponder();
  ASSERT_TRUE(take);

  auto envelopeOf = [](const sandbox::v1::Request& request) {
    bridge::v1::Envelope envelope;
    *envelope.mutable_sandbox()->mutable_request() = request;
    return envelope.SerializeAsString();
  };
  sandbox::v1::Request ping, stat, longStat, read;
  ping.set_id("ping");
  ping.mutable_ping()->set_message("ping");
  stat.set_id("stat");
  stat.mutable_stat()->set_path("missing");
  longStat.set_id("long");
  longStat.mutable_stat()->set_path(std::string(70000, 'a'));
  read.set_id("read");
  read.mutable_read_file()->set_path("file");
  bridge::v1::Envelope terminal;
  terminal.mutable_terminal()->mutable_request()->set_action_id("a");
  const struct {
    std::string message;
    bool taken;
    bool answered;
  } cases[] = {
      {envelopeOf(ping), true, true},       {envelopeOf(stat), true, false},
      {envelopeOf(read), true, false},      {terminal.SerializeAsString(), true, false},
      {envelopeOf(longStat), false, false}, {"\xff\xff\xff", true, false},
  };
  for (const auto& [message, taken, answered] : cases) {
    std::string reply;
    EXPECT_EQ(take(message, reply), taken) << message.substr(0, 40);
    EXPECT_EQ(!reply.empty(), answered) << message.substr(0, 40);
    if (!answered) continue;
    bridge::v1::Envelope out;
    ASSERT_TRUE(out.ParseFromString(reply));
    const auto& response = out.sandbox().response();
    bridge::v1::Envelope in;
    ASSERT_TRUE(in.ParseFromString(message));
    EXPECT_EQ(response.id(), in.sandbox().request().id());
    EXPECT_TRUE(response.has_ping() ? response.ping().message() == "pong" : response.has_error());
  }
  ASSERT_TRUE(c.conn->waitWritten(3)) << "the read goes to a worker, which replies";  // ping, mount, read
  c.conn->caughtUp()();
  ASSERT_TRUE(c.conn->waitWritten(4)) << "the stat goes to a worker once the reading has caught up";
}

// Terminal responses go out without their sender waiting for the write, up
// to terminalBytesInFlight not yet written: then a sender waits, so a bridge
// that stops reading slows the runs down instead of filling memory. The
// sender's count of its unwritten bytes holds them until they are written.
TEST(WritePath, TerminalResponsesWaitOnlyBeyondTheBytesInFlight) {
  harness h;
  connectedRecord c(h);
  ASSERT_TRUE(c.conn->waitWritten(2));  // ping and mount
  c.conn->holdWrites();

  terminal::v1::Response update;
  update.set_type("update");
  update.add_output(std::string(std::size_t{1} << 20, 'x'));
  const auto size = encodeTerminalResponse(update).size();
  const auto fitting = terminalBytesInFlight / size;
  std::atomic<std::size_t> sent{0};
  const auto unwritten = std::make_shared<std::atomic<std::size_t>>(0);
  std::thread sender([&] {
    for (std::size_t i = 0; i <= fitting; ++i) {
      EXPECT_FALSE(c.record->sendTerminalResponse(update, unwritten));
      ++sent;
    }
  });
  for (int i = 0; i < 500 && sent < fitting; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // room for one more, which must wait
  EXPECT_EQ(sent, fitting);
  EXPECT_EQ(c.conn->heldCount(), fitting);
  EXPECT_EQ(unwritten->load(), fitting * size);

  c.conn->releaseWrites();
  sender.join();
  EXPECT_EQ(sent, fitting + 1);
  EXPECT_TRUE(c.conn->waitWritten(2 + fitting + 1));
  EXPECT_EQ(unwritten->load(), 0u);
}

// A write the connection drops without writing it (the connection went with
// it) no longer counts as unwritten: a run waiting for it goes on.
TEST(WritePath, AWriteDroppedWithItsConnectionIsNoLongerUnwritten) {
  harness h;
  connectedRecord c(h);
  ASSERT_TRUE(c.conn->waitWritten(2));
  c.conn->holdWrites();
  terminal::v1::Response update;
  update.set_type("update");
  const auto unwritten = std::make_shared<std::atomic<std::size_t>>(0);
  EXPECT_FALSE(c.record->sendTerminalResponse(update, unwritten));
  EXPECT_EQ(unwritten->load(), encodeTerminalResponse(update).size());
  c.conn->dropHeldWrites();
  EXPECT_EQ(unwritten->load(), 0u);
}

TEST(WritePath, MountNeedsAFolderName) {
  harness h;
  connectedRecord c(h, "");
  ASSERT_TRUE(c.conn->waitWritten(1));  // the ping
  h.stop.requestStop();
  c.loop.join();
  EXPECT_EQ(c.conn->writtenCount(), 1u);
  EXPECT_EQ(h.matching("mount register failed: "), std::vector<std::string>{"mount register failed: invalid path"});
  EXPECT_TRUE(h.matching("sending mount request").empty());
}

}  // namespace
}  // namespace bridge
