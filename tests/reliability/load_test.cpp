// The real sidecar under load through the test bridge: many mixed file
// requests in flight at once, and shells running beside them. Every request
// must be answered exactly once with the right payload, and the process must
// come back to its resting level of descriptors, threads and memory.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridgekit.h"
#include "probe.h"
#include "sidecar_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bridgekit::tempDir;
using bridgekit::testBridge;
using reliability::eventually;
using sandbox::v1::Request;
using sandbox::v1::Response;

// Files f0..f63 serve the reads and stats; request i uses file i % 64.
constexpr int fileCount = 64;
// Writes spread over w0..w31: slot % 32 picks the file and slot / 32 the 8-byte offset, so slot 34
// writes to w2 at offset 8.
constexpr int writeFiles = 32;
// Growth of the resident size that a load may leave behind: allocator
// arenas and cached thread stacks, not a leak.
constexpr long residentSlackKiB = 4 * 1024;

// Length is 1000 + 97k bytes (f0 1000, f63 7111), and each byte depends on k and its position, so
// a wrong file or offset shows. For k=1, byte 0 is 'a' + 31 % 26 = 'f'.
std::string contentOf(int k) {
  std::string s(static_cast<std::size_t>(1000 + 97 * k), '\0');
  for (std::size_t n = 0; n < s.size(); ++n) s[n] = static_cast<char>('a' + (31 * k + 7 * n) % 26);
  return s;
}

// Reads the whole file as bytes; a missing file yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using expectation = std::function<::testing::AssertionResult(const Response&)>;

::testing::AssertionResult fail(const Response& r, const std::string& why) {
  // Only the first 300 characters of the response are shown, so a large read does not flood the
  // failure.
  return ::testing::AssertionFailure() << why << ": " << r.ShortDebugString().substr(0, 300);
}

// SetUp fills the shared folder before start(), so the sidecar sees the files from its first
// request; pid is then kept for the probes.
class Load : public SidecarTest {
 protected:
  void SetUp() override {
    for (int k = 0; k < fileCount; ++k) std::ofstream(folder.file("f" + std::to_string(k))) << contentOf(k);
    // The w files start empty; writes at offsets past their end leave zero-filled gaps, which the
    // final check reproduces.
    for (int k = 0; k < writeFiles; ++k) std::ofstream(folder.file("w" + std::to_string(k)));
    fs::create_directory(folder.file("d"));
    // d holds exactly e0..e7, which is what the read_dir case expects.
    for (int k = 0; k < 8; ++k) std::ofstream(folder.file("d/e" + std::to_string(k))) << k;
    start();
    pid = bridge.sidecarPid();
  }

  // Request i of the mix and what its reply must be. Writes go to unique
  // eight-byte slots of the w files, so their final content is known.
  std::pair<Request, expectation> mixed(int i) {
    Request r;
    r.set_id("q" + std::to_string(i));
    const int k = i % fileCount;
    // i % 10 picks the kind: 0 ping, 1-2 read, 3 stat, 4 read_dir, 5 write, 6 create, 7 mkdir, 8
    // missing stat, 9 refused path.
    switch (i % 10) {
      case 0:
        r.mutable_ping()->set_message("hello");
        return {r, [](const Response& a) {
                  return a.ping().message() == "pong" ? ::testing::AssertionSuccess() : fail(a, "ping");
                }};
      case 1:
      case 2: {
        const auto content = contentOf(k);
        // Offset i % 700 is below every file's 1000-byte minimum. Odd i (case 1) asks for 4096
        // bytes and even i (case 2) for 300. For i=11 the file is 2067 bytes, so 2056 come back;
        // substr clamps want the same way.
        const auto offset = static_cast<std::size_t>(i % 700);
        const auto size = static_cast<std::size_t>(i % 2 ? 4096 : 300);
        auto* read = r.mutable_read_file();
        read->set_path("f" + std::to_string(k));
        read->set_offset(static_cast<std::int64_t>(offset));
        read->set_size(static_cast<std::int64_t>(size));
        return {r, [want = content.substr(offset, size), offset](const Response& a) {
                  if (!a.has_read_file()) return fail(a, "read_file");
                  if (a.read_file().data() != want || a.read_file().offset() != static_cast<std::int64_t>(offset))
                    return fail(a, "read_file data");
                  return ::testing::AssertionSuccess();
                }};
      }
      case 3:
        // The leading slash must still name the shared folder's own f file, since the expected
        // size is that file's.
        r.mutable_stat()->set_path("/f" + std::to_string(k));
        return {r, [size = contentOf(k).size()](const Response& a) {
                  if (!a.has_stat() || a.stat().info().size() != size || a.stat().info().is_dir())
                    return fail(a, "stat");
                  return ::testing::AssertionSuccess();
                }};
      case 4:
        r.mutable_read_dir()->set_path("d");
        return {r, [](const Response& a) {
                  if (!a.has_read_dir() || a.read_dir().entries_size() != 8) return fail(a, "read_dir");
                  for (int e = 0; e < 8; ++e)
                    if (a.read_dir().entries(e).name() != "e" + std::to_string(e)) return fail(a, "read_dir order");
                  return ::testing::AssertionSuccess();
                }};
      case 5: {
        // i = 10·slot + 5, so every write has its own slot and no two writes overlap.
        const int slot = i / 10;
        auto* write = r.mutable_write_file();
        write->set_path("w" + std::to_string(slot % writeFiles));
        write->set_offset(8 * (slot / writeFiles));
        // Zero-padded to eight digits (slot 34 gives "00000034"), so exactly 8 bytes are written.
        write->set_data(fmt::format("{:08}", slot));
        return {r, [](const Response& a) {
                  return a.write_file().bytes_written() == 8 ? ::testing::AssertionSuccess() : fail(a, "write_file");
                }};
      }
      case 6:
        // The name carries i, so each create across both runs makes a new file.
        r.mutable_create_file()->set_path("c" + std::to_string(i));
        r.mutable_create_file()->set_mode(0644);
        return {r, [](const Response& a) {
                  return a.has_create_file() ? ::testing::AssertionSuccess() : fail(a, "create_file");
                }};
      case 7:
        r.mutable_mk_dir()->set_path("m" + std::to_string(i));
        r.mutable_mk_dir()->set_mode(0755);
        return {r,
                [](const Response& a) { return a.has_mk_dir() ? ::testing::AssertionSuccess() : fail(a, "mk_dir"); }};
      case 8:
        // Never created, so the stat must fail with code 2.
        r.mutable_stat()->set_path("missing" + std::to_string(i));
        return {r, [](const Response& a) {
                  return a.error().code() == 2 ? ::testing::AssertionSuccess() : fail(a, "stat of a missing file");
                }};
      default:
        // The path climbs out of the folder through "..", and the reply must refuse it with 22
        // "invalid path".
        r.mutable_read_file()->set_path("d/../../outside");
        r.mutable_read_file()->set_size(10);
        return {r, [](const Response& a) {
                  return a.error().code() == 22 && a.error().message() == "invalid path" ? ::testing::AssertionSuccess()
                                                                                         : fail(a, "refusal");
                }};
    }
  }

  // Requests first..first+count-1 of the mix, with at most window of them
  // unanswered at any time; each reply checked against its expectation.
  ::testing::AssertionResult runMixed(int first, int count, std::size_t window) {
    // Ids in send order, each with its check; replies are settled oldest first by id.
    std::deque<std::pair<std::string, expectation>> inflight;
    auto settleFront = [&]() -> ::testing::AssertionResult {
      auto [id, expect] = std::move(inflight.front());
      inflight.pop_front();
      const auto reply = bridge.awaitResponse(id);
      if (!reply) return ::testing::AssertionFailure() << "no reply to " << id;
      // A reply that arrives under the awaited id yet carries another would mean replies got
      // crossed.
      if (reply->id() != id) return ::testing::AssertionFailure() << "reply for " << id << " carries " << reply->id();
      return expect(*reply) << " (" << id << ")";
    };
    for (int i = first; i < first + count; ++i) {
      // When window requests are unanswered, the oldest is settled before the next is sent.
      if (inflight.size() == window)
        if (auto r = settleFront(); !r) return r;
      auto [request, expect] = mixed(i);
      if (!bridge.send(request)) return ::testing::AssertionFailure() << "cannot send " << request.id();
      inflight.emplace_back(request.id(), std::move(expect));
    }
    // Settles whatever is still unanswered after the last send.
    while (!inflight.empty())
      if (auto r = settleFront(); !r) return r;
    return ::testing::AssertionSuccess();
  }

  // Every request thread has ended and every reply it wrote is in: a
  // ping answered after that comes behind them on the connection.
  ::testing::AssertionResult quiesce(long threads) {
    // A missing /proc counts as zero threads, so the wait passes there.
    if (auto r = eventually([&] { return reliability::threadCount(pid).value_or(0) <= threads; },
                            "request threads did not end");
        !r)
      return r << " (" << reliability::threadCount(pid).value_or(-1) << " threads)";
    Request ping;
    // Each flush id is unique; flushes counts them so the final reply total can include them.
    ping.set_id("flush" + std::to_string(++flushes));
    ping.mutable_ping();
    if (!bridge.call(ping)) return ::testing::AssertionFailure() << "no answer to the flushing ping";
    return ::testing::AssertionSuccess();
  }

  pid_t pid = -1;
  int flushes = 0;
};

// Baselines are taken before any load; a warm-up lets allocator arenas and thread caches grow
// before resident memory is measured.
TEST_F(Load, TenThousandMixedFileRequestsAtConcurrency256) {
  const int descriptors = bridgekit::openDescriptorCount(pid);
  const auto threads = reliability::threadCount(pid);
  ASSERT_GT(descriptors, 0);
  ASSERT_TRUE(threads);

  constexpr int warmUp = 2000;
  constexpr int load = 10000;
  ASSERT_TRUE(runMixed(0, warmUp, 256));
  ASSERT_TRUE(quiesce(*threads));
  // Resident size after the warm-up is the reference, so only growth caused by the main load
  // counts.
  const auto resident = reliability::residentKiB(pid);
  ASSERT_TRUE(resident);

  // The load continues from i=2000, so file names and write slots stay unique across both runs.
  ASSERT_TRUE(runMixed(warmUp, load, 256));
  ASSERT_TRUE(quiesce(*threads));
  EXPECT_TRUE(reliability::descriptorsBackTo(pid, descriptors));
  // Nothing was answered twice.
  EXPECT_EQ(bridge.responsesReceived(), static_cast<std::size_t>(warmUp + load + flushes));
  // Sanitizer builds keep quarantined memory resident, so the size check is skipped there.
  if (!reliability::sanitized) {
    const auto after = reliability::residentKiB(pid);
    ASSERT_TRUE(after);
    EXPECT_LE(*after, *resident + residentSlackKiB) << "resident KiB before " << *resident;
  }

  // The writes landed in their slots; the creations exist.
  std::map<int, std::string> expected;
  // Replays every case-5 request of both runs. The last slot, 1199, lands in w15 at offset 8·37 =
  // 296.
  for (int i = 5; i < warmUp + load; i += 10) {
    const int slot = i / 10;
    auto& s = expected[slot % writeFiles];
    const auto at = static_cast<std::size_t>(8 * (slot / writeFiles));
    // Grows with zeros up to the slot, matching the gap a write past the end leaves.
    if (s.size() < at + 8) s.resize(at + 8, '\0');
    s.replace(at, 8, fmt::format("{:08}", slot));
  }
  for (const auto& [k, content] : expected) EXPECT_EQ(slurp(folder.file("w" + std::to_string(k))), content) << "w" << k;
  for (int i = 6; i < warmUp + load; i += 10) ASSERT_TRUE(fs::is_regular_file(folder.file("c" + std::to_string(i))));
  for (int i = 7; i < warmUp + load; i += 10) ASSERT_TRUE(fs::is_directory(folder.file("m" + std::to_string(i))));
}

TEST_F(Load, TwentySessionsRunWhileFileRequestsFlow) {
  constexpr int sessions = 20;
  std::vector<std::string> runs;
  for (int s = 0; s < sessions; ++s) {
    terminal::v1::Request run;
    run.set_type("command");
    // Each run has its own terminal, t0..t19.
    run.set_terminal("t" + std::to_string(s));
    run.set_action_id("run" + std::to_string(s));
    // Five lines over about half a second, so the shells are still running while the file requests
    // flow.
    run.set_command(fmt::format("for i in 1 2 3 4 5; do echo s{}-$i; sleep 0.1; done", s));
    ASSERT_TRUE(bridge.send(run));
    runs.push_back(run.action_id());
  }
  // A window of 64 file requests while the 20 shells run.
  ASSERT_TRUE(runMixed(0, 2000, 64));

  for (int s = 0; s < sessions; ++s) {
    const auto rs = bridge.collectUntilFinal(runs[s], 30s);
    ASSERT_FALSE(rs.empty()) << runs[s];
    const auto& fin = rs.back();
    ASSERT_EQ(fin.type(), "finish") << fin.ShortDebugString();
    EXPECT_EQ(fin.terminal(), "t" + std::to_string(s));
    EXPECT_EQ(fin.result(), "");
    // Lines are only searched for, not checked in order.
    std::vector<std::string> lines(fin.output().begin(), fin.output().end());
    for (int i = 1; i <= 5; ++i) {
      const auto line = fmt::format("s{}-{}", s, i);
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in " << fin.ShortDebugString();
    }
  }
  // Exactly one closing response per run.
  EXPECT_FALSE(bridge.nextTerminalResponse(runs.front(), 200ms));
  for (const auto& id : runs) EXPECT_FALSE(bridge.nextTerminalResponse(id, 0ms)) << id;
}

// Regression: the busy switch spread a hundred runs of one name over new
// sessions, and every name past the twentieth evicted the oldest session
// while it ran: 80 of the commands died with "terminal closed before command
// finished".
TEST_F(Load, RunsBeyondTwentyBusySessionsAreRefusedAndKillNoCommand) {
  constexpr int runs = 100;
  std::vector<std::string> ids;
  auto sendRun = [&](const std::string& name, const std::string& id, const std::string& command) {
    terminal::v1::Request run;
    run.set_type("command");
    run.set_terminal(name);
    run.set_action_id(id);
    run.set_command(command);
    EXPECT_TRUE(bridge.send(run));
    ids.push_back(id);
  };
  // All hundred runs share the name "job" and sleep 3 s, so the busy sessions fill up while they
  // run.
  for (int i = 0; i < runs; ++i) sendRun("job", fmt::format("r{}", i), fmt::format("sleep 3; echo done-{}", i));
  // Five more names arrive while sessions are busy; they too may be refused.
  for (int i = 0; i < 5; ++i) sendRun(fmt::format("other{}", i), fmt::format("o{}", i), "echo other");

  const std::string refused = "failed to create terminal: all 20 terminals are busy running commands";
  int finished = 0;
  for (const auto& id : ids) {
    const auto rs = bridge.collectUntilFinal(id, 60s);
    ASSERT_FALSE(rs.empty()) << id << " was never closed";
    const auto& end = rs.back();
    // A refusal must be the exact text above; it is not counted as finished.
    if (end.type() == "error") {
      EXPECT_EQ(end.result(), refused) << id;
      continue;
    }
    ++finished;
    ASSERT_EQ(end.type(), "finish") << id << ": " << end.ShortDebugString().substr(0, 300);
    // The expected line comes from the id: "o" ids print "other", and "r<n>" prints "done-<n>".
    const auto done = id[0] == 'o' ? std::string("other") : "done-" + id.substr(1);
    EXPECT_NE(std::find(end.output().begin(), end.output().end(), done), end.output().end()) << id;
  }
  // At least the twenty busy sessions must complete their commands.
  EXPECT_GE(finished, 20);
  EXPECT_EQ(bridge.log().find("terminal closed before command finished"), std::string::npos);

  // With the runs over, a new name takes the place of an idle session.
  terminal::v1::Request later;
  // Sent after every run has closed, so an idle session can be taken over for the new name.
  later.set_type("command");
  later.set_terminal("later");
  later.set_action_id("later");
  later.set_command("echo later");
  ASSERT_TRUE(bridge.send(later));
  const auto rs = bridge.collectUntilFinal("later", 30s);
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().type(), "finish") << rs.back().ShortDebugString();
}

// Several sessions streaming outputs much larger than the kept window at
// once; blank lines make one batch hold many line starts, which once freed
// the renderer's line-start memory while it was still being read.
TEST_F(Load, SessionsStreamingLargeOutputsAtOnceAllFinish) {
  // Blank-line outputs give many line starts per batch; the others are large plain or numbered
  // outputs.
  const std::vector<std::string> commands = {"yes '' | head -c 2000000",
                                             "head -c 1000000 /dev/zero | tr '\\0' '\\n'",
                                             "yes | head -c 3000000",
                                             "yes '' | head -c 300000",
                                             "seq 200000",
                                             "yes 'a b c d' | head -c 2000000"};
  // The second round reuses the terminal names big0..big5, so each session already holds output
  // from the first.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> runs;
    for (std::size_t s = 0; s < commands.size(); ++s) {
      terminal::v1::Request run;
      run.set_type("command");
      run.set_terminal("big" + std::to_string(s));
      run.set_action_id(fmt::format("big{}-{}", round, s));
      // Each output far exceeds 2000 tokens, so the front is dropped throughout.
      run.set_max_token(2000);
      run.set_truncate_from("front");
      run.set_command(commands[s]);
      ASSERT_TRUE(bridge.send(run));
      runs.push_back(run.action_id());
    }
    for (std::size_t s = 0; s < runs.size(); ++s) {
      const auto rs = bridge.collectUntilFinal(runs[s], 120s);
      // The start of the log shows what the sidecar was doing when a run never closed.
      ASSERT_FALSE(rs.empty()) << runs[s] << " got no closing response\n" << bridge.log().substr(0, 4000);
      EXPECT_EQ(rs.back().type(), "finish") << commands[s] << ": " << rs.back().ShortDebugString().substr(0, 300);
      EXPECT_EQ(rs.back().result(), "") << commands[s];
    }
  }
  // The sidecar must still be connected after the streaming.
  EXPECT_TRUE(bridge.waitConnected(1s, 0)) << "the sidecar is gone";
}

}  // namespace
