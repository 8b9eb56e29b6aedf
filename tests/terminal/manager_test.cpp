// The terminal manager on real shells: creation, the limit, the busy
// switch, reset, idle cleanup and Close.
#include "terminal/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "helpers.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using bridgekit::tempDir;
using testing::childProcesses;
using testing::logCapture;
using testing::readToEnd;
using testing::scopedEnv;
using names = std::vector<std::string>;

class ManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(childProcesses(), std::vector<int>{}) << "a shell was left behind"; }
  tempDir dir_;
};

std::shared_ptr<terminalSession> create(terminalManager& m, const std::string& name) {
  auto got = m.getOrCreate(name);
  EXPECT_FALSE(got.err) << got.err.message();
  return got.session;
}

TEST_F(ManagerTest, CreatesOnFirstUseAndReturnsTheSameSessionAfter) {
  terminalManager m(dir_.path());
  auto a = create(m, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name(), "a");
  EXPECT_EQ(create(m, "a"), a);
  create(m, "b");
  EXPECT_EQ(m.names(), (names{"a", "b"}));
}

// Regression: a 21st name evicted the oldest session even while it ran a
// command, which died with "terminal closed before command finished".
TEST_F(ManagerTest, TheTwentyFirstSessionEvictsTheLeastRecentlyUsedIdleOne) {
  process::manualClock clock;
  terminalManager m(dir_.path(), clock);
  std::vector<std::shared_ptr<terminalSession>> sessions;
  for (int i = 0; i < 20; ++i) {
    sessions.push_back(create(m, "s" + std::to_string(i)));
    clock.advance(1s);
  }
  sessions[0]->setRunning(true);  // the oldest, but busy
  sessions[1]->touch();           // created early, used last
  // A registered name creates and evicts nothing.
  EXPECT_EQ(create(m, "s5"), sessions[5]);
  EXPECT_EQ(m.names().size(), 20u);

  create(m, "new");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sessions[i]->isClosed(), i == 2) << "s" << i;
  const auto registered = m.names();
  ASSERT_EQ(registered.size(), 20u);
  EXPECT_EQ(registered.front(), "s0");
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "s2"), 0);
  EXPECT_EQ(registered.back(), "new");
  EXPECT_EQ(childProcesses().size(), 20u);  // the evicted shell is gone
}

TEST_F(ManagerTest, ANewNameIsRefusedWhileAllTwentyRunACommand) {
  terminalManager m(dir_.path());
  std::vector<std::shared_ptr<terminalSession>> sessions;
  for (int i = 0; i < 20; ++i) sessions.push_back(m.getOrCreateForRun("s" + std::to_string(i)).session);
  for (const auto* ask : {"view", "run"}) {
    SCOPED_TRACE(ask);
    const auto err = std::string(ask) == "run" ? m.getOrCreateForRun("s0").err : m.getOrCreate("other").err;
    EXPECT_EQ(err.message(), allTerminalsBusy);
  }
  for (const auto& s : sessions) EXPECT_FALSE(s->isClosed());
  EXPECT_EQ(m.names().size(), 20u);
  // Once one is done, its place can be taken.
  sessions[7]->setRunning(false);
  ASSERT_TRUE(create(m, "other"));
  EXPECT_TRUE(sessions[7]->isClosed());
}

TEST_F(ManagerTest, ARunOnABusyNameSwitchesToTheNextFreeOne) {
  struct {
    names busy;
    names idle;
    std::string requested;
    std::string want;
  } const cases[] = {
      {{}, {}, "shell", "shell"},
      {{}, {"shell"}, "shell", "shell"},
      {{"shell"}, {}, "shell", "shell-1"},
      {{"shell", "shell-1"}, {}, "shell", "shell-2"},
      {{"shell-1"}, {"shell-2"}, "shell-1", "shell-3"},
      {{"build-3"}, {}, "build-3", "build-4"},
      {{"a-b"}, {}, "a-b", "a-b-1"},
      {{"x-"}, {}, "x-", "x--1"},
      {{"n-+2"}, {}, "n-+2", "n-3"},
      {{"v-1.5"}, {}, "v-1.5", "v-1.5-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested + " -> " + c.want);
    terminalManager m(dir_.path());
    for (const auto& n : c.busy) create(m, n)->setRunning(true);
    std::shared_ptr<terminalSession> idle;
    for (const auto& n : c.idle) idle = create(m, n);
    const auto run = m.getOrCreateForRun(c.requested);
    ASSERT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(run.name, c.want);
    EXPECT_EQ(run.session->name(), c.want);
    EXPECT_TRUE(run.session->isRunning());
    if (idle && c.want == c.requested) {
      EXPECT_EQ(run.session, idle);
    }
    if (c.want == c.requested)
      EXPECT_EQ(run.info, "");
    else
      EXPECT_EQ(run.info, "---\n[INFO] Shell session '" + c.requested +
                              "' busy with running commands. Switched to session '" + c.want + "'.\n---");
  }
}

TEST_F(ManagerTest, ARunUsesANameWhoseShellHasExited) {
  terminalManager m(dir_.path());
  auto dead = create(m, "dead");
  dead->writePTY("exit\n");
  ASSERT_TRUE(readToEnd(*dead));
  const auto run = m.getOrCreateForRun("dead");
  EXPECT_EQ(run.name, "dead");
  EXPECT_EQ(run.session, dead);
}

// Regression: a run for busy job-1 went into job-2, the bridge's own
// session with its directory and variables, or into a switched-to shell
// that had exited, which refused it.
TEST_F(ManagerTest, TheBusySwitchKeepsToSessionsOfItsOwn) {
  terminalManager m(dir_.path());
  create(m, "job-1")->setRunning(true);
  auto own = create(m, "job-2");  // the bridge's, idle
  const auto first = m.getOrCreateForRun("job-1");
  EXPECT_EQ(first.name, "job-3");
  EXPECT_FALSE(own->isRunning());

  // An idle session that only the switch used serves the next switch.
  first.session->setRunning(false);
  auto again = m.getOrCreateForRun("job-1");
  EXPECT_EQ(again.name, "job-3");
  EXPECT_EQ(again.session, first.session);

  // One whose shell has exited is replaced by a fresh shell in its place.
  again.session->setRunning(false);
  again.session->writePTY("exit\n");
  ASSERT_TRUE(readToEnd(*again.session));
  while (!again.session->hasExited()) std::this_thread::sleep_for(1ms);  // reaped a moment after its output ended
  const auto fresh = m.getOrCreateForRun("job-1");
  EXPECT_EQ(fresh.name, "job-3");
  EXPECT_NE(fresh.session, again.session);
  EXPECT_TRUE(again.session->isClosed());
  EXPECT_FALSE(fresh.session->hasExited());
  EXPECT_EQ(m.names(), (names{"job-1", "job-2", "job-3"}));

  // Once the bridge names it, it is the bridge's.
  fresh.session->setRunning(false);
  create(m, "job-3");
  EXPECT_EQ(m.getOrCreateForRun("job-1").name, "job-4");
}

// Regression: two runs that arrive together for one idle name were both
// handed that session, since it was marked busy only after the lock.
TEST_F(ManagerTest, TwoRunsArrivingTogetherNeverShareASession) {
  terminalManager m(dir_.path());
  create(m, "shell");
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  runLookup got[2];
  auto run = [&](int i) {
    {
      std::unique_lock lock(mu);
      ++ready;
      cv.notify_all();
      cv.wait(lock, [&] { return ready == 2; });
    }
    got[i] = m.getOrCreateForRun("shell");
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  ASSERT_TRUE(got[0].session && got[1].session);
  EXPECT_NE(got[0].session, got[1].session);
  EXPECT_EQ((std::set<std::string>{got[0].name, got[1].name}), (std::set<std::string>{"shell", "shell-1"}));
}

TEST_F(ManagerTest, ResetReplacesTheShellInItsPlace) {
  terminalManager m(dir_.path());
  auto a = create(m, "a");
  auto b = create(m, "b");
  auto c = create(m, "c");
  EXPECT_FALSE(m.reset("b"));
  EXPECT_TRUE(b->isClosed());
  auto b2 = create(m, "b");
  EXPECT_NE(b2, b);
  EXPECT_FALSE(b2->isClosed());
  EXPECT_EQ(m.names(), (names{"a", "b", "c"}));
  // Not registered: nothing happens.
  EXPECT_FALSE(m.reset("nobody"));
  EXPECT_EQ(m.names(), (names{"a", "b", "c"}));

  m.resetAll();
  EXPECT_TRUE(a->isClosed() && b2->isClosed() && c->isClosed());
  EXPECT_EQ(m.names(), (names{"a", "b", "c"}));
  for (const auto& n : m.names()) EXPECT_FALSE(create(m, n)->isClosed());
}

TEST_F(ManagerTest, FailedStartsLeaveTheRegistryAsDescribed) {
  const logCapture log;
  terminalManager m(dir_.path());
  auto a = create(m, "a");
  const tempDir noBash;
  const scopedEnv path("PATH", noBash.path());
  const scopedEnv shell("SHELL", "/nonexistent/bash");
  const std::string why = "exec /nonexistent/bash: no such file or directory";

  const auto created = m.getOrCreate("b");
  EXPECT_EQ(created.err.message(), why);
  EXPECT_EQ(m.getOrCreateForRun("b").err.message(), why);
  EXPECT_EQ(m.names(), names{"a"});

  // The closed session stays registered under its name.
  EXPECT_EQ(m.reset("a").message(), why);
  EXPECT_EQ(m.names(), names{"a"});
  EXPECT_EQ(create(m, "a"), a);
  EXPECT_TRUE(a->isClosed());
  m.resetAll();
  EXPECT_TRUE(log.contains("reset terminal \"a\" failed: " + why));
}

TEST_F(ManagerTest, IdleSessionsAreClosedAfterTwoHoursUnlessRunning) {
  const logCapture log;
  process::manualClock clock;
  terminalManager m(dir_.path(), clock);
  auto a = create(m, "a");
  auto b = create(m, "b");
  auto c = create(m, "c");
  c->setRunning(true);
  clock.advance(7199s);
  m.cleanupInactive();
  EXPECT_EQ(m.names(), (names{"a", "b", "c"}));
  b->touch();
  clock.advance(2s);
  m.cleanupInactive();
  EXPECT_EQ(m.names(), (names{"b", "c"}));
  EXPECT_TRUE(a->isClosed());
  EXPECT_FALSE(c->isClosed());
  EXPECT_EQ(log.count("cleaning up inactive terminal: \"a\" (idle 2h0m1s)"), 1u);
  EXPECT_EQ(log.count("cleaning up inactive terminal"), 1u);
  // However long a running session idles, the check spares it.
  clock.advance(24h);
  m.cleanupInactive();
  EXPECT_EQ(m.names(), names{"c"});
}

TEST_F(ManagerTest, TheCleanupTaskChecksEveryInterval) {
  const logCapture log;
  process::manualClock clock;
  terminalManager m(dir_.path(), clock);
  create(m, "a");
  clock.advance(7201s);
  // The task may not have begun its first wait when the clock moved: move
  // it again, one interval at a time, until the check has run.
  for (int i = 0; i < 20 && !log.waitFor("cleaning up inactive terminal: \"a\" (idle ", 200ms); ++i)
    clock.advance(cleanupInterval);
  EXPECT_TRUE(log.contains("cleaning up inactive terminal: \"a\" (idle "));
  EXPECT_EQ(m.names(), names{});
}

TEST_F(ManagerTest, CloseEndsTheCleanupTaskAndEveryShell) {
  process::manualClock clock;  // the cleanup task waits on it for good
  terminalManager m(dir_.path(), clock);
  auto a = create(m, "a");
  auto b = create(m, "b");
  a->setRunning(true);
  m.Close();
  EXPECT_TRUE(a->isClosed() && b->isClosed());
  EXPECT_EQ(m.names(), names{});
  EXPECT_EQ(childProcesses(), std::vector<int>{});
  m.Close();
}

}  // namespace
}  // namespace terminal
