// The real sidecar against a hostile or merely busy bridge: floods, frames
// that declare huge messages, huge writes and reads, a bridge that stops
// reading, long outputs, a standard error nobody reads, and a start with
// descriptor 2 closed. Each case checks that the process stays up and
// answers, and that its threads and memory stay within bounds (asserted with
// generous margins: speed belongs to the benchmark).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridgekit.h"
#include "hanging_fs.h"
#include "probe.h"
#include "sidecar_fixture.h"

namespace {

using namespace std::chrono_literals;
using bridgekit::tempDir;
using bridgekit::testBridge;
using reliability::eventually;
using sandbox::v1::Request;
using sandbox::v1::Response;

constexpr long MiB = 1024;  // in KiB, the unit of /proc

// The highest value of a /proc field of pid while it lives.
class peakSampler {
 public:
  peakSampler(pid_t pid, std::string field)
      : thread_([this, pid, field = std::move(field)] {
          while (!done_) {
            if (auto v = reliability::statusField(pid, field)) peak_ = std::max(peak_.load(), *v);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~peakSampler() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

class Bounds : public SidecarTest {
 protected:
  void start(bridgekit::sidecarLaunch launch = {}) {
    startWith(std::move(launch));
    pid = bridge.sidecarPid();
  }

  std::string sendTerminal(const std::string& type, const std::string& terminal, const std::string& command) {
    terminal::v1::Request r;
    r.set_type(type);
    r.set_terminal(terminal);
    r.set_command(command);
    r.set_action_id("a" + std::to_string(++lastAction));
    EXPECT_TRUE(bridge.send(r));
    return r.action_id();
  }

  // The last line a run printed before its prompt, or empty.
  std::string runOutput(const std::string& terminal, const std::string& command) {
    const auto rs = bridge.collectUntilFinal(sendTerminal("command", terminal, command), 60s);
    if (rs.empty() || rs.back().type() != "finish" || rs.back().output_size() < 2) return {};
    return rs.back().output(rs.back().output_size() - 2);
  }

  static Request readRequest(const std::string& id, const std::string& path, std::int64_t size) {
    Request r;
    r.set_id(id);
    r.mutable_read_file()->set_path(path);
    r.mutable_read_file()->set_size(size);
    return r;
  }

  ::testing::AssertionResult pingAnswered(const std::string& id, bridgekit::Millis within) {
    Request ping;
    ping.set_id(id);
    ping.mutable_ping()->set_message("ping");
    const auto reply = bridge.call(ping, within);
    if (!reply || reply->ping().message() != "pong") return ::testing::AssertionFailure() << "no pong for " << id;
    return ::testing::AssertionSuccess();
  }

  pid_t pid = -1;
  int lastAction = 0;
};

// Regression: one thread per request; a flood while the bridge did not read
// made 20,800 threads, then an abort that took every shell with it.
TEST_F(Bounds, AFloodWhileTheBridgeStopsReadingIsAnsweredWithBoundedThreads) {
  start();
  const auto shellBefore = runOutput("shell", "echo $$");
  ASSERT_FALSE(shellBefore.empty());

  constexpr int flood = 40000;
  peakSampler threads(pid, "Threads");
  bridge.pauseReading(true);
  for (int i = 0; i < flood; ++i) {
    Request ping;
    ping.set_id("p" + std::to_string(i));
    ping.mutable_ping()->set_message("ping");
    ASSERT_TRUE(bridge.send(ping));
  }
  std::this_thread::sleep_for(1s);  // lets the sidecar take in what it can while nobody reads
  bridge.pauseReading(false);

  int pongs = 0;
  int refused = 0;
  for (int i = 0; i < flood; ++i) {
    const auto reply = bridge.awaitResponse("p" + std::to_string(i), 60s);
    ASSERT_TRUE(reply) << "no reply to p" << i;
    if (reply->has_ping()) {
      ++pongs;
    } else {
      ASSERT_TRUE(reply->has_error()) << reply->ShortDebugString();
      EXPECT_EQ(reply->error().message(), "too many requests in flight");
      ++refused;
    }
  }
  EXPECT_GT(pongs, 0);
  EXPECT_LE(threads.stop(), 256);
  EXPECT_EQ(runOutput("shell", "echo $$"), shellBefore) << "the shell did not survive";
}

// Regression: the read buffer was resized to the size a frame header
// declared: 64 GiB aborted the process, 2 GiB took 2 GB before any byte came.
TEST_F(Bounds, AFrameDeclaringAHugeMessageCostsOnlyWhatArrives) {
  start();
  struct {
    std::uint64_t declared;
    std::size_t sent;
    bool refused;
  } const cases[] = {
      {std::uint64_t{64} << 30, 4096, true},
      {std::uint64_t{2} << 30, 4096, true},
      {std::uint64_t{900} << 20, 1 << 20, false},  // under the limit: waits for the rest
  };
  int connections = bridge.connectionCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    peakSampler rss(pid, "VmRSS");
    ASSERT_TRUE(bridge.sendFrameStart(c.declared, std::string(c.sent, 'x')));
    if (c.refused) {
      EXPECT_TRUE(bridge.waitForLog("message refused: larger than ", 10s));
    } else {
      std::this_thread::sleep_for(500ms);  // nothing to await: the sidecar just waits for the rest
      bridge.dropConnection();
    }
    ASSERT_TRUE(eventually([&] { return bridge.connectionCount() > connections; }, "no reconnect", 20s));
    ASSERT_TRUE(bridge.waitConnected(20s));
    connections = bridge.connectionCount();
    if (!reliability::sanitized) {
      EXPECT_LT(rss.stop(), 256 * MiB);
    }
    EXPECT_TRUE(pingAnswered("after", 10s));
  }
}

// Regression: a 1 GiB write left the process at 2 GB, and 1 GB stayed
// held by the read buffer for the life of the connection.
TEST_F(Bounds, MemoryComesBackAfterAOneGiBWrite) {
  // The sanitizers check memory, not its amount (their resident size says
  // nothing here): a message far past the kept read buffer takes the same
  // path in a fraction of the time (1 GiB took ThreadSanitizer three minutes).
  const std::size_t size = reliability::sanitized ? std::size_t{64} << 20 : std::size_t{1} << 30;
  start();
  std::ofstream(folder.file("big"));
  Request write;
  write.set_id("w");
  write.mutable_write_file()->set_path("big");
  write.mutable_write_file()->mutable_data()->assign(size, 'w');
  ASSERT_TRUE(bridge.send(write));
  write.Clear();
  const auto reply = bridge.awaitResponse("w", 120s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->write_file().bytes_written(), static_cast<std::int64_t>(size)) << reply->ShortDebugString();
  EXPECT_EQ(std::filesystem::file_size(folder.file("big")), size);
  std::filesystem::remove(folder.file("big"));
  if (reliability::sanitized) return;
  long rss = 0;
  EXPECT_TRUE(
      eventually([&] { return (rss = reliability::residentKiB(pid).value_or(0)) < 128 * MiB; }, "RSS stayed high", 5s))
      << rss << " KiB";
}

// Regression: 16 reads of 64 MiB took 2 GB (each a buffer and a second copy
// to encode), and a stalled bridge held them for ever.
TEST_F(Bounds, SixteenLargeReadsForASlowBridgeStayUnderTheReplyCap) {
  start();
  {
    std::ofstream out(folder.file("data"), std::ios::binary);
    const std::string block(1 << 20, 'd');
    for (int i = 0; i < 64; ++i) out << block;
  }
  peakSampler rss(pid, "VmRSS");
  bridge.pauseReading(true);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(bridge.send(readRequest("r" + std::to_string(i), "data", 64 << 20)));
  std::this_thread::sleep_for(2s);  // the reads pile up against the bridge that does not read
  bridge.pauseReading(false);
  for (int i = 0; i < 16; ++i) {
    const auto reply = bridge.awaitResponse("r" + std::to_string(i), 120s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->read_file().data().size(), std::size_t{64} << 20);
  }
  const auto peak = rss.stop();
  if (!reliability::sanitized) {
    EXPECT_LE(peak, 512 * MiB);
  }
}

// Regression: queued writes were bounded by count, not bytes: 100 writes of
// 64 MiB to a slow file system took 5.4 GB. The data of requests in flight
// now counts in the one budget, beyond which the bridge is not read from.
TEST_F(Bounds, WritesToAFileSystemThatWaitsStopTheReadingNotFillMemory) {
  // Past the budget means gigabytes, minutes under a sanitizer; the rule
  // itself is pinned by the budget's unit tests.
  if (reliability::sanitized) GTEST_SKIP() << "moves 1.5 GiB";
  bridgekit::hangingFs slow;
  std::filesystem::create_directory(folder.file("slow"));
  if (const auto why = slow.mount(folder.file("slow")); !why.empty()) GTEST_SKIP() << why;
  start();
  constexpr std::size_t size = std::size_t{64} << 20;
  constexpr int writes = 24;  // 1.5 GiB
  bridge::v1::Envelope env;
  auto* r = env.mutable_sandbox()->mutable_request();
  r->mutable_write_file()->set_path("slow/sink");
  r->mutable_write_file()->set_data(std::string(size, 'w'));
  peakSampler rss(pid, "VmRSS");
  for (int i = 0; i < writes; ++i) {
    r->set_id("w" + std::to_string(i));
    ASSERT_TRUE(bridge.sendEnvelope(env));
  }
  env.Clear();
  // Nothing is written yet: the sidecar takes what its budget holds and
  // leaves the rest in the bridge.
  std::size_t unsent = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const auto before = bridge.unsentBytes();
        std::this_thread::sleep_for(1s);
        return (unsent = bridge.unsentBytes()) == before && unsent > 0;
      },
      "the sidecar went on reading", 60s));
  EXPECT_GE(unsent, (writes - 8) * size) << "the sidecar took more than its budget";
  slow.release();
  for (int i = 0; i < writes; ++i) {
    const auto reply = bridge.awaitResponse("w" + std::to_string(i), 120s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->write_file().bytes_written(), static_cast<std::int64_t>(size)) << reply->ShortDebugString();
  }
  EXPECT_LT(rss.stop(), 1024 * MiB);
}

// Regression: reads of a FIFO nobody writes each held a thread in open for
// ever, until the descriptor table was full and every file request failed.
TEST_F(Bounds, ReadsOfAFifoAreAnsweredAndDoNotHoldOtherRequests) {
  start();
  ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
  constexpr int reads = 2000;
  peakSampler threads(pid, "Threads");
  for (int i = 0; i < reads; ++i) ASSERT_TRUE(bridge.send(readRequest("f" + std::to_string(i), "fifo", 16)));
  Request stat;
  stat.set_id("stat");
  stat.mutable_stat()->set_path("fifo");
  ASSERT_TRUE(bridge.send(stat));
  for (int i = 0; i < reads; ++i) {
    const auto reply = bridge.awaitResponse("f" + std::to_string(i), 5s);
    ASSERT_TRUE(reply) << "no reply to f" << i;
    EXPECT_TRUE(reply->has_error()) << reply->ShortDebugString();
  }
  EXPECT_TRUE(bridge.awaitResponse("stat", 5s));
  EXPECT_LE(threads.stop(), 256);
}

// Regression: history kept every entry's full rendered output; output full
// of cursor moves renders a thousandfold, about 31 MB per entry.
TEST_F(Bounds, LongOutputsKeepTheHistoryBounded) {
  start();
  // Each run prints 600 KB, and cursor moves that spread it over wide lines.
  // Twelve runs, not a hundred and fifty: rendering 600 KB takes seconds on
  // a loaded machine. The byte cap itself is pinned down with exact sizes
  // by the history's unit test.
  const std::string command =
      "head -c 600000 /dev/zero | tr '\\0' x | fold -w 120; for i in $(seq 1200); do printf 'y\\033[400Cz\\n'; done";
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(runOutput("shell", command + " #" + std::to_string(i)).empty()) << i;
  }
  const auto view = bridge.collectUntilFinal(sendTerminal("view", "shell", ""), 60s);
  ASSERT_FALSE(view.empty());
  std::size_t bytes = 0;
  for (const auto& line : view.back().output()) bytes += line.size();
  EXPECT_LE(bytes, std::size_t{64} << 20);
  if (!reliability::sanitized) {
    EXPECT_LT(reliability::residentKiB(pid).value_or(0), 512 * MiB);
  }
}

// Regression: with standard error a pipe nobody read, the logger blocked
// once it was full: pings went unanswered and SIGTERM was ignored.
TEST_F(Bounds, AFullStandardErrorBlocksNothing) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  bridgekit::sidecarLaunch launch;
  launch.standardError = pipeFds[1];
  start(launch);
  ::close(pipeFds[1]);
  const auto flood = [&] {
    // Every garbage message logs a line: far more than a pipe holds.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(bridge.sendRaw(std::string(1, '\xff') + std::string(100, 'g')));
  };
  flood();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pingAnswered("ping" + std::to_string(i), 1s));

  // Once standard error is read again, a line counts what it dropped.
  std::string err;
  std::atomic<bool> found{false};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buf[4096];
    pollfd p{pipeFds[0], POLLIN, 0};
    while (!found && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
      found = err.find("log lines dropped from standard error") != std::string::npos;
    }
    found = true;
  });
  while (!found) {
    if (!bridge.sendRaw("\xff")) break;  // a line to carry the count
    std::this_thread::sleep_for(50ms);
  }
  reader.join();
  EXPECT_NE(err.find("log lines dropped from standard error"), std::string::npos);

  flood();
  const auto status = bridge.stopSidecar(10s);
  ::close(pipeFds[0]);
  ASSERT_TRUE(status) << "SIGTERM did not end the sidecar";
  EXPECT_EQ(*status, 0);
  // The log file has every line of the first flood (all read before the
  // pings were answered), also those standard error dropped.
  std::size_t logged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(bridge.logDir())) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) logged += line.find("decode failed") != std::string::npos;
  }
  EXPECT_GE(logged, 3000u);
}

// Regression: started with descriptor 2 closed, the log file opened as
// descriptor 2 and received every line twice.
TEST_F(Bounds, AClosedStandardErrorDoesNotDoubleTheLogFile) {
  bridgekit::sidecarLaunch launch;
  launch.standardError = bridgekit::closedStandardError;
  start(launch);
  EXPECT_TRUE(pingAnswered("ping", 10s));
  ASSERT_TRUE(bridge.stopSidecar());
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(bridge.logDir())) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  const auto once = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(once("sidecar starting"), 1u) << text;
  EXPECT_EQ(once("ws connected"), 1u) << text;
}

}  // namespace
