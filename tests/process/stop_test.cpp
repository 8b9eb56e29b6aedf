/*
 * Tests the stop machinery. The first requestStop on a stopSource runs registered callbacks once
 * and wakes waiters. A stopCallback's registration ends with its scope. stopSignal turns SIGTERM
 * into a stop request on its own thread. A manualClock's sleep ends when the clock is advanced far
 * enough or when stop is requested.
 */
#include "process/stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "process/clock.h"
#include "process/signals.h"

namespace process {
namespace {

using namespace std::chrono_literals;

TEST(Stop, CallbacksRunOnceAndWaitsEnd) {
  stopSource source;
  std::atomic<int> calls{0};
  stopCallback cb(source.token(), [&] { ++calls; });
  // waitFor returns true when the stop is requested before the timeout.
  std::thread waiter([t = source.token()] { EXPECT_TRUE(t.waitFor(10s)); });
  EXPECT_TRUE(source.requestStop());
  // Only the first request returns true.
  EXPECT_FALSE(source.requestStop());
  waiter.join();
  EXPECT_EQ(calls, 1);
  // A callback registered after the stop runs at once.
  stopCallback late(source.token(), [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Stop, DeregisteredCallbackNeverRuns) {
  stopSource source;
  bool ran = false;
  {
    // Destroyed before the stop, so it is deregistered by then.
    stopCallback cb(source.token(), [&] { ran = true; });
  }
  source.requestStop();
  EXPECT_FALSE(ran);
}

// Reports whether sig is in the calling thread's blocked mask; SIG_BLOCK with a null set only
// reads the mask.
bool blockedHere(int sig) {
  sigset_t current;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, sig) == 1;
}

// The signals reach only the stop signal's own thread: threads started
// after it keep them blocked, so none of their calls is interrupted.
TEST(StopSignal, ItsOwnThreadAloneTakesTheSignals) {
  stopSource source;
  stopSignal signals(source);
  // A thread created after stopSignal inherits the blocked mask.
  std::thread([] {
    EXPECT_TRUE(blockedHere(SIGTERM));
    EXPECT_TRUE(blockedHere(SIGINT));
  }).join();
  // SIGTERM sent to the whole process is taken by the signal thread, which requests the stop.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(source.token().waitFor(10s));
  // restore() unblocks both signals again on the calling thread.
  signals.restore();
  EXPECT_FALSE(blockedHere(SIGTERM));
  EXPECT_FALSE(blockedHere(SIGINT));
}

TEST(manualClock, SleepsUntilAdvancedOrStopped) {
  manualClock clock;
  stopSource stop;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    // sleepFor returns false when the full time passed and true when the sleep was stopped.
    EXPECT_FALSE(clock.sleepFor(300s, stop.token()));
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  // 299 s of the 300 leaves it asleep; the next second wakes it.
  clock.advance(299s);
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);

  std::thread stopped([&] { EXPECT_TRUE(clock.sleepFor(300s, stop.token())); });
  stop.requestStop();
  stopped.join();

  // An automatic clock advances itself by the whole sleep, so now() is 30 s later without any
  // other thread advancing it.
  manualClock automatic(true);
  const auto before = automatic.now();
  EXPECT_FALSE(automatic.sleepFor(30s, stopToken{}));
  EXPECT_EQ(automatic.now() - before, 30s);
}

}  // namespace
}  // namespace process
