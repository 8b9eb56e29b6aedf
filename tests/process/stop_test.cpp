#include "process/stop.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "process/clock.h"

namespace process {
namespace {

using namespace std::chrono_literals;

TEST(Stop, CallbacksRunOnceAndWaitsEnd) {
  StopSource source;
  std::atomic<int> calls{0};
  StopCallback cb(source.token(), [&] { ++calls; });
  std::thread waiter([t = source.token()] { EXPECT_TRUE(t.waitFor(10s)); });
  EXPECT_TRUE(source.requestStop());
  EXPECT_FALSE(source.requestStop());
  waiter.join();
  EXPECT_EQ(calls, 1);
  // A callback registered after the stop runs at once.
  StopCallback late(source.token(), [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Stop, DeregisteredCallbackNeverRuns) {
  StopSource source;
  bool ran = false;
  { StopCallback cb(source.token(), [&] { ran = true; }); }
  source.requestStop();
  EXPECT_FALSE(ran);
}

TEST(ManualClock, SleepsUntilAdvancedOrStopped) {
  ManualClock clock;
  StopSource stop;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_FALSE(clock.sleepFor(300s, stop.token()));
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(299s);
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);

  std::thread stopped([&] { EXPECT_TRUE(clock.sleepFor(300s, stop.token())); });
  stop.requestStop();
  stopped.join();

  ManualClock automatic(true);
  const auto before = automatic.now();
  EXPECT_FALSE(automatic.sleepFor(30s, StopToken{}));
  EXPECT_EQ(automatic.now() - before, 30s);
}

}  // namespace
}  // namespace process
