// The real sidecar beside a file system that stops answering (FUSE, see
// hanging_fs.h): a request that waits on it must wait alone.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hanging_fs.h"
#include "probe.h"
#include "sidecar_fixture.h"

namespace {

using namespace std::chrono_literals;
using reliability::eventually;
using sandbox::v1::Request;

Request statRequest(const std::string& id, const std::string& path) {
  Request r;
  r.set_id(id);
  r.mutable_stat()->set_path(path);
  return r;
}

class HangingFs : public SidecarTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(folder.file("slow"));
    if (const auto why = slow.mount(folder.file("slow")); !why.empty()) GTEST_SKIP() << why;
    std::ofstream(folder.file("plain")) << "plain";
    start();
    // The stat that hangs, and a stat of the shared folder's own in the same
    // burst, which may share its worker.
    ASSERT_TRUE(bridge.send(statRequest("hang", "slow/hang")));
    ASSERT_TRUE(bridge.send(statRequest("beside", "plain")));
    ASSERT_TRUE(eventually([&] { return slow.hangs() > 0; }, "the stat never reached the file system"));
  }

  bridgekit::hangingFs slow;  // released and unmounted before the sidecar stops
};

// Regression: stat was served on the connection's thread, so one that hung
// froze the connection: no ping answered, no update of a running command,
// reads waited for it.
TEST_F(HangingFs, AStatThatHangsStallsNothingElse) {
  EXPECT_TRUE(bridge.awaitResponse("beside", 5s)) << "a stat of the same burst waited for the hanging one";

  Request ping;
  ping.set_id("ping");
  ping.mutable_ping();
  Request read;
  read.set_id("read");
  read.mutable_read_file()->set_path("plain");
  read.mutable_read_file()->set_size(64);
  for (const auto& r : {ping, read, statRequest("same-fs", "slow/fine"), statRequest("later", "plain")}) {
    const auto reply = bridge.call(r, 5s);
    ASSERT_TRUE(reply) << r.id() << " waited for the hanging stat";
    EXPECT_FALSE(reply->has_error()) << reply->ShortDebugString();
  }
  terminal::v1::Request run;
  run.set_type("command");
  run.set_action_id("run");
  run.set_command("echo ran");
  ASSERT_TRUE(bridge.send(run));
  const auto responses = bridge.collectUntilFinal("run", 60s);
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back().type(), "finish");

  EXPECT_FALSE(bridge.awaitResponse("hang", 100ms)) << "the file system answered nothing yet";
  slow.release();
  const auto hung = bridge.awaitResponse("hang", 10s);
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->error().code(), 2);
}

// Regression: with a stat hanging, SIGTERM took minutes. A thread whose
// request the file system has taken waits in the kernel until it answers,
// even once killed, and the process ends only then; the sidecar itself must
// not wait: it reaches its exit at once (the kernel then asks the file
// system to interrupt the request), and ends as soon as the answer comes.
TEST_F(HangingFs, StopEndsTheSidecarPromptlyWhileAStatHangs) {
  ASSERT_EQ(::kill(bridge.sidecarPid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return slow.interrupts() > 0; }, "the sidecar did not reach its exit", 5s));
  slow.release();
  const auto released = std::chrono::steady_clock::now();
  const auto status = bridge.waitSidecarExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
}

}  // namespace
