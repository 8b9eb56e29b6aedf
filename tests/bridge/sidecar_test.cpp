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
  // Held writes are handed over but not written until releaseWrites().
  std::future<process::error> startWrite(std::span<const std::string_view> pieces) override {
    {
      std::lock_guard lock(mu_);
      if (holding_) {
        std::string joined;
        for (const auto piece : pieces) joined += piece;
        held_.emplace_back(std::move(joined), std::promise<process::error>());
        cv_.notify_all();
        return held_.back().second.get_future();
      }
    }
    return connection::startWrite(pieces);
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
  void holdWrites() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void releaseWrites() {
    std::lock_guard lock(mu_);
    holding_ = false;
    for (auto& [bytes, done] : held_) {
      written_.push_back(std::move(bytes));
      done.set_value({});
    }
    held_.clear();
    cv_.notify_all();
  }
  bool waitHeld(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_.size() >= n; });
  }
  std::size_t unread() {
    std::lock_guard lock(mu_);
    return inbox_.size();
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
  std::deque<std::pair<std::string, std::promise<process::error>>> held_;
  bool holding_ = false;
  bool closed_ = false;
  bool failWrites_ = false;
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
  const auto err = record->sendTerminalResponse(fine);
  ASSERT_TRUE(err);
  const auto size = encodeTerminalResponse(fine).bytes.size();
  EXPECT_EQ(h.matching("ws write failed ("),
            std::vector<std::string>{"ws write failed (" + std::to_string(size) + " bytes): " + err.message()});
}

// The read loop serves a ping itself and does not wait for each reply to be
// written, but it stops reading once maxUnwaitedReplies wait: a bridge that
// takes no replies must not make it pile them up.
TEST(WritePath, TheReadLoopStopsWhileTooManyOfItsRepliesWait) {
  harness h;
  connectedRecord c(h);
  auto& conn = c.conn;
  ASSERT_TRUE(conn->waitWritten(2));  // ping and mount

  conn->holdWrites();
  constexpr std::size_t pings = maxUnwaitedReplies + 20;
  for (std::size_t i = 0; i < pings; ++i) {
    sandbox::v1::Request ping;
    ping.set_id(std::to_string(i));
    ping.mutable_ping()->set_message("ping");
    bridge::v1::Envelope envelope;
    *envelope.mutable_sandbox()->mutable_request() = ping;
    conn->deliver(envelope.SerializeAsString());
  }
  // The reply beyond the limit is handed over, then the loop waits for the oldest.
  ASSERT_TRUE(conn->waitHeld(maxUnwaitedReplies + 1));
  std::this_thread::sleep_for(100ms);  // room to read on, which it must not take
  EXPECT_EQ(conn->unread(), pings - maxUnwaitedReplies - 1);

  conn->releaseWrites();
  EXPECT_TRUE(conn->waitWritten(2 + pings));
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
