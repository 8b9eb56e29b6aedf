// The request pool, the reply budget and the batches: workers reused and
// capped, the queue bounded with refusals instead of blocking, idle workers
// ending; replies held back once the budget is spent, never in a circle;
// a batch whose request hangs does not hold the others.
#include "bridge/request_pool.h"
#include "bridge/batch.h"
#include "bridge/reply_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until it opens.
class gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RequestPool, ReusesAnIdleWorker) {
  requestPool pool({.maxWorkers = 8, .maxQueued = 8, .idleTimeout = 10s});
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
    done.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 1; }));
  }
  EXPECT_EQ(pool.workers(), 1u);
}

// Regression: one thread per request let a flood start thousands of threads
// and then abort.
TEST(RequestPool, CapsWorkersAndQueueAndRefusesTheRest) {
  requestPool pool({.maxWorkers = 4, .maxQueued = 10, .idleTimeout = 10s});
  gate g;
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 100; ++i)
    accepted += pool.submit([&] {
      g.wait();
      ++ran;
    });
  EXPECT_EQ(accepted, 14);
  EXPECT_EQ(pool.workers(), 4u);
  EXPECT_TRUE(eventually([&] { return pool.queued() == 10; }));
  g.open();
  ASSERT_TRUE(eventually([&] { return ran == 14; }));
  // Room again once the queue has drained.
  std::promise<void> done;
  EXPECT_TRUE(pool.submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RequestPool, IdleWorkersEnd) {
  requestPool pool({.maxWorkers = 8, .maxQueued = 8, .idleTimeout = 50ms});
  gate g;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit([&] { g.wait(); }));
  EXPECT_EQ(pool.workers(), 8u);
  g.open();
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  std::promise<void> done;
  ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RequestPool, ATaskThatThrowsLeavesItsWorkerServing) {
  requestPool pool({.maxWorkers = 1, .maxQueued = 4, .idleTimeout = 10s});
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  std::promise<void> done;
  ASSERT_TRUE(pool.submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RequestPool, DestructionFinishesQueuedTasks) {
  std::atomic<int> ran{0};
  {
    requestPool pool({.maxWorkers = 2, .maxQueued = 50, .idleTimeout = 10s});
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran, 50);
}

// A task may hold the last owner of its own pool (as a request holds the
// sidecar record): the pool then goes on that worker, without waiting for
// the worker itself.
TEST(RequestPool, GoesWithTheLastTaskOfItsOwnWorker) {
  std::atomic<bool> gone{false};
  struct owner {
    // Built in place: a moved-from copy going out of scope would mark too.
    explicit owner(std::atomic<bool>& flag) : mark{flag} {}
    struct onDestroy {
      std::atomic<bool>& flag;
      ~onDestroy() { flag = true; }
    } mark;  // destroyed after the pool
    requestPool pool{{.maxWorkers = 2, .maxQueued = 2, .idleTimeout = 10s}};
  };
  auto o = std::make_shared<owner>(gone);
  ASSERT_FALSE(gone);
  gate g;
  ASSERT_TRUE(o->pool.submit([held = o, &g] { g.wait(); }));
  std::weak_ptr<owner> watch = o;
  o.reset();
  EXPECT_FALSE(watch.expired());
  g.open();
  EXPECT_TRUE(eventually([&] { return gone.load(); }));
}

TEST(ReplyBudget, AReservationWaitsUntilItFits) {
  replyBudget budget(100);
  auto a = budget.reserve(60);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto b = budget.reserve(60);
    got = true;
  });
  std::this_thread::sleep_for(50ms);  // the reservation must still be waiting
  EXPECT_FALSE(got);
  a.reset();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(budget.inFlight(), 0u);
}

TEST(ReplyBudget, OneReservationBeyondTheCapGoesAlone) {
  replyBudget budget(100);
  {
    auto big = budget.reserve(500);
    EXPECT_EQ(budget.inFlight(), 500u);
  }
  auto moved = budget.reserve(10);
  auto other = std::move(moved);
  EXPECT_EQ(budget.inFlight(), 10u);
  other.reset();
  EXPECT_EQ(budget.inFlight(), 0u);
}

// Memory already taken (a request read from the bridge) is counted at once
// and closes the reading; replies about to be built never wait for it.
TEST(ReplyBudget, HoldsStopTheReadingAndNeverHoldUpReplies) {
  replyBudget budget(100);
  auto held = budget.hold(150);
  EXPECT_FALSE(budget.admits());
  auto reply = budget.reserve(30);  // no older reservation: it goes
  EXPECT_EQ(budget.inFlight(), 180u);
  reply.reset();
  EXPECT_FALSE(budget.admits());
  held.reset();
  EXPECT_TRUE(budget.admits());
}

// Replies that learn their size as they go (listings) grow in line: the
// oldest always may, a younger one waits until it fits or is the oldest, so
// two growing replies never wait for each other.
TEST(ReplyBudget, GrowingRepliesWaitOnlyForOlderOnes) {
  replyBudget budget(100);
  auto older = budget.reserve(40);
  auto younger = budget.reserve(40);
  std::atomic<bool> grown{false};
  std::thread t([&] {
    younger.grow(40);  // 120 > 100, and an older reservation is held
    grown = true;
  });
  older.grow(40);  // the oldest passes the cap
  EXPECT_EQ(budget.inFlight(), 120u);
  std::this_thread::sleep_for(50ms);  // the younger one must still be waiting
  EXPECT_FALSE(grown);
  older.shrinkTo(10);  // gives back: 50 + 40 fit
  t.join();
  EXPECT_TRUE(grown);
  EXPECT_EQ(budget.inFlight(), 90u);
}

// Regression: a stat that hung (a file system that did not answer) held the
// connection; in a batch it must not hold the stats after it either.
TEST(BatchRunner, AHangingItemHoldsNeitherTheRepliesBeforeItNorTheItemsAfter) {
  requestPool pool;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;
  batchRunner runner(
      pool,
      [&](std::vector<std::string> replies) {
        std::lock_guard lock(mu);
        for (auto& r : replies) delivered.push_back(std::move(r));
        cv.notify_all();
      },
      20ms);
  gate hang;
  std::vector<batchRunner::item> items;
  items.emplace_back([] { return std::string("before"); });
  items.emplace_back([&] {
    hang.wait();
    return std::string("hung");
  });
  for (int i = 0; i < 3; ++i) items.emplace_back([i] { return "after" + std::to_string(i); });
  ASSERT_TRUE(runner.submit(std::move(items)));
  const auto deliveredCount = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return delivered.size() >= n; });
  };
  ASSERT_TRUE(deliveredCount(4)) << "the replies around the hanging item were held";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, (std::vector<std::string>{"before", "after0", "after1", "after2"}));
  }
  hang.open();
  ASSERT_TRUE(deliveredCount(5));
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered.back(), "hung");
}

}  // namespace
}  // namespace bridge
