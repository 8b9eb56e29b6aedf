// The output queue, and the pump, waiter, close and drains of a session on
// a scripted pty handle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helpers.h"
#include "terminal/output_queue.h"
#include "terminal/session.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using testing::fakeSession;
using testing::logCapture;
using testing::readToEnd;
using queue = boundedQueue<std::string>;
using status = queue::status;

TEST(BoundedQueue, HoldsItsCapacityAndEndsAfterItsItems) {
  queue q(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(q.pushFor(std::move(a), 0ms), status::item);
  EXPECT_EQ(q.tryPush(std::move(b)), status::item);
  // Full: the item is left with the caller for another try.
  EXPECT_EQ(q.pushFor(std::move(c), 10ms), status::timeout);
  EXPECT_EQ(c, "c");
  q.close();
  EXPECT_EQ(q.tryPush(std::move(c)), status::closed);
  auto first = q.tryPop();
  EXPECT_EQ(first.state, status::item);
  EXPECT_EQ(first.value, "a");
  EXPECT_EQ(q.popFor(1s).value, "b");
  EXPECT_EQ(q.popFor(1s).state, status::closed);
  EXPECT_EQ(q.tryPop().state, status::closed);
}

TEST(BoundedQueue, WaitsEndAtTheirDeadlineOrWhenTheOtherSideMoves) {
  queue q(1);
  EXPECT_EQ(q.tryPop().state, status::timeout);
  EXPECT_EQ(q.popFor(10ms).state, status::timeout);

  std::string x = "x", y = "y";
  ASSERT_EQ(q.tryPush(std::move(x)), status::item);
  std::thread consumer([&] { EXPECT_EQ(q.popFor(10s).value, "x"); });
  EXPECT_EQ(q.pushFor(std::move(y), 10s), status::item);  // room made by the consumer
  consumer.join();

  EXPECT_EQ(q.popFor(1s).value, "y");
  std::thread closer([&] { q.close(); });
  EXPECT_EQ(q.popFor(10s).state, status::closed);  // woken by the close
  closer.join();
}

TEST(BoundedQueue, RemembersWhenTheLastItemWasQueued) {
  queue q(2);
  const auto created = q.lastPush();
  EXPECT_LE(created, queue::clock::now());
  const auto before = queue::clock::now();
  std::string a = "a";
  ASSERT_EQ(q.tryPush(std::move(a)), status::item);
  const auto pushed = q.lastPush();
  EXPECT_GE(pushed, before);
  EXPECT_LE(pushed, queue::clock::now());
  (void)q.tryPop();
  EXPECT_EQ(q.lastPush(), pushed) << "taking an item is not the producer speaking";
}

TEST(BoundedQueue, CountsAndLetsAnObserverWaitForTheNextItemWithoutTakingIt) {
  queue q(2);
  EXPECT_FALSE(q.waitPushUntil(0, queue::clock::now() + 10ms));
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    std::string a = "a";
    (void)q.tryPush(std::move(a));
  });
  EXPECT_TRUE(q.waitPushUntil(0, queue::clock::now() + 10s));
  producer.join();
  EXPECT_EQ(q.pushCount(), 1u);
  EXPECT_EQ(q.popCount(), 0u);
  EXPECT_EQ(q.tryPop().value, "a");  // still there for the consumer
  EXPECT_EQ(q.popCount(), 1u);
  q.close();
  EXPECT_TRUE(q.waitPushUntil(1, queue::clock::now() + 10s)) << "a closed queue ends the wait";
}

TEST(Pump, QueuesReadsOfAtMost1024BytesAndEndsTheStreamAfterThem) {
  fakeSession f;
  f.pty->feed(std::string(2500, 'x'));
  f.pty->feed("tail");
  f.pty->finish();
  auto& q = f.session->outputChan();
  EXPECT_EQ(q.popFor(10s).value.size(), 1024u);
  EXPECT_EQ(q.popFor(10s).value.size(), 1024u);
  EXPECT_EQ(q.popFor(10s).value.size(), 452u);
  EXPECT_EQ(q.popFor(10s).value, "tail");
  EXPECT_EQ(q.popFor(10s).state, status::closed);
}

// Fills the session's queue and one chunk more, which the pump then holds.
std::string overfill(fakeSession& f) {
  std::string fed;
  for (std::size_t i = 0; i <= terminalOutputBuffer + 2; ++i) {
    fed += std::to_string(i) + ";";
    f.pty->feed(std::to_string(i) + ";");
  }
  auto& q = f.session->outputChan();
  while (q.size() < q.capacity() || f.pty->unread() > 2) std::this_thread::sleep_for(1ms);
  return fed;
}

// Regression: a queue that stayed full for 5 s made the pump drop a chunk,
// and the run finished as if nothing had been lost.
TEST(Pump, WaitsForRoomAndLosesNothing) {
  const logCapture log;
  fakeSession f;
  const auto fed = overfill(f);
  f.pty->finish();
  // It reads no further while the queue is full: the shell's writes wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.pty->unread(), 2u);
  std::string out;
  ASSERT_TRUE(readToEnd(*f.session, &out));
  EXPECT_EQ(out, fed);
  EXPECT_EQ(log.count("drop"), 0u);
}

// Closing during a run: the run sees the end at once instead of rendering
// what was queued, and a pump waiting for room lets go.
TEST(Close, DiscardsTheQueueAndReleasesAPumpWaitingForRoom) {
  fakeSession f;
  (void)overfill(f);
  f.session->close();
  EXPECT_EQ(f.session->outputChan().tryPop().state, status::closed);
}

TEST(Waiter, ShellEndLogsTheStatusAndEndsTheStream) {
  const logCapture log;
  fakeSession f;
  f.pty->feed("bye");
  f.pty->exitWith("exit status 2");
  EXPECT_TRUE(log.waitFor("terminal \"f\" exited: exit status 2"));
  EXPECT_TRUE(readToEnd(*f.session));
  // The waiter closed the master first.
  f.session->close();
  EXPECT_TRUE(log.contains("terminal \"f\" ptmx close failed: file already closed"));
}

TEST(Close, KillsClosesAndHappensOnce) {
  const logCapture log;
  fakeSession f;
  f.session->setRunning(true);
  f.session->close();
  EXPECT_TRUE(f.session->isClosed());
  EXPECT_FALSE(f.session->isRunning());
  EXPECT_TRUE(readToEnd(*f.session));
  const auto logged = log.lines().size();
  f.session->close();
  EXPECT_EQ(log.lines().size(), logged);
  f.session->writePTY("late");
  EXPECT_TRUE(log.contains("terminal \"f\" pty write failed: file already closed"));
}

TEST(Write, BothFormsReachThePty) {
  fakeSession f;
  f.session->writePTY("ls\r");
  const char ctrl = 0x03;
  f.session->writePTYBytes({&ctrl, 1});
  EXPECT_EQ(f.pty->written(), "ls\r\x03");
}

TEST(DrainUntilPrompt, FindsTheMarkerInOneChunk) {
  const logCapture log;
  fakeSession f;
  f.pty->feed("abc");
  f.pty->feed("de__VOREL_PROMPT__0__~$ ");
  f.pty->feed("after");
  EXPECT_TRUE(f.session->drainUntilPrompt(10s));
  EXPECT_TRUE(log.contains("terminal \"f\" drainUntilPrompt: found marker after 27 bytes"));
  EXPECT_EQ(f.session->outputChan().popFor(10s).value, "after");
}

// A marker split between two reads was missed: a fresh shell's first run
// then waited for the shell's start limit and was refused.
TEST(DrainUntilPrompt, FindsAMarkerSplitBetweenChunks) {
  const logCapture log;
  fakeSession f;
  EXPECT_FALSE(f.session->promptSeen());
  f.pty->feed("output __VOREL_PRO");
  f.pty->feed("MPT__0__");
  EXPECT_TRUE(f.session->drainUntilPrompt(10s));
  EXPECT_TRUE(log.contains("terminal \"f\" drainUntilPrompt: found marker after 26 bytes"));
  EXPECT_TRUE(f.session->promptSeen());
  f.pty->feed("__VOREL_PROMP");
  f.pty->feed("t__");  // not the marker, however split
  EXPECT_FALSE(f.session->drainUntilPrompt(100ms));
}

TEST(DrainUntilPrompt, EndsAtTheEndOfTheStream) {
  const logCapture log;
  fakeSession f;
  f.pty->feed("xy");
  f.pty->finish();
  EXPECT_FALSE(f.session->drainUntilPrompt(10s));
  EXPECT_TRUE(log.contains("terminal \"f\" drainUntilPrompt: channel closed after 2 bytes"));
}

TEST(DrainOutputUntilIdle, CollectsUntilQuietOrTheEnd) {
  const logCapture log;
  fakeSession f;
  f.pty->feed("a");
  f.pty->feed("b");
  EXPECT_EQ(f.session->drainOutputUntilIdle(100ms), "ab");
  EXPECT_EQ(f.session->drainOutputUntilIdle(10ms), "");
  f.pty->feed("c");
  f.pty->finish();
  EXPECT_EQ(f.session->drainOutputUntilIdle(10s), "c");
  EXPECT_EQ(log.count("drain"), 0u);
}

// The quiet before a command counts from the shell's last output: a shell
// that has been silent long enough costs no wait at all.
TEST(DrainOutputUntilIdle, CountsTheQuietFromTheLastChunkNotFromTheCall) {
  fakeSession f;
  f.pty->feed("old");
  const auto idle = 1s;  // far beyond any scheduling delay of the call below
  auto& q = f.session->outputChan();
  while (q.size() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_until(q.lastPush() + idle);  // the silence itself, not a wait for an event
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.session->drainOutputUntilIdle(idle), "old");
  // Counted from the call, it would take at least idle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, idle);
}

}  // namespace
}  // namespace terminal
