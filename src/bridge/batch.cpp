#include "bridge/batch.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <utility>

#include "process/fatal.h"
#include "process/log.h"

namespace bridge {

// One batch: what is left to start, the replies ready to go, and how far it
// got, for the watch.
struct batchRunner::batch {
  process::mutex mu;
  std::deque<item> todo GUARDED_BY(mu);
  std::vector<std::string> ready GUARDED_BY(mu);
  std::uint64_t started GUARDED_BY(mu) = 0;  // items taken from todo
  // started, at the watch's last look; none before its first, so that a
  // batch counts as hanging only after a whole stallTime of its own.
  std::uint64_t seen GUARDED_BY(mu) = UINT64_MAX;
  int runners GUARDED_BY(mu) = 0;  // workers on it
};

struct batchRunner::shared {
  shared(requestPool& p, deliverFunc d, std::chrono::nanoseconds st) : pool(p), deliver(std::move(d)), stallTime(st) {}
  requestPool& pool;
  const deliverFunc deliver;
  const std::chrono::nanoseconds stallTime;
  process::mutex mu;
  process::condition wake;  // a batch started while the watch slept, or the runner ends
  std::vector<std::weak_ptr<batch>> running GUARDED_BY(mu);
  bool ending GUARDED_BY(mu) = false;
};

batchRunner::batchRunner(requestPool& pool, deliverFunc deliver, std::chrono::nanoseconds stallTime)
    : shared_(std::make_shared<shared>(pool, std::move(deliver), stallTime)),
      watch_(process::startThreadOrDie("batch watch", [s = shared_] { watch(s); })) {}

batchRunner::~batchRunner() {
  {
    process::lockGuard lock(shared_->mu);
    shared_->ending = true;
  }
  shared_->wake.notifyAll();
  watch_.join();
}

bool batchRunner::submit(std::vector<item> items) {
  if (items.empty()) return true;
  auto b = std::make_shared<batch>();
  {
    process::lockGuard lock(b->mu);
    b->todo.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    b->runners = 1;
  }
  if (!shared_->pool.submit([s = shared_, b] { run(s, b); })) return false;
  bool first;
  {
    process::lockGuard lock(shared_->mu);
    first = shared_->running.empty();
    shared_->running.push_back(b);
  }
  // The watch sleeps only while nothing runs: one wake per quiet spell.
  if (first) shared_->wake.notifyOne();
  return true;
}

// Serves the batch's items one after the other; the replies go in one
// delivery when the last is done. What it served stays alive until then
// (an item may hold what the delivery needs).
void batchRunner::run(const std::shared_ptr<shared>& s, const std::shared_ptr<batch>& b) {
  std::vector<item> served;
  for (;;) {
    item next;
    {
      process::lockGuard lock(b->mu);
      if (b->todo.empty()) break;
      next = std::move(b->todo.front());
      b->todo.pop_front();
      ++b->started;
    }
    std::string reply;
    try {
      reply = next();
    } catch (const std::exception& e) {
      process::logf("request task failed: {}", e.what());
    }
    served.push_back(std::move(next));
    process::lockGuard lock(b->mu);
    if (!reply.empty()) b->ready.push_back(std::move(reply));
  }
  std::vector<std::string> replies;
  {
    process::lockGuard lock(b->mu);
    --b->runners;
    replies.swap(b->ready);
  }
  if (!replies.empty()) s->deliver(std::move(replies));
}

// Every stallTime while batches run: a batch that started no item since the
// last look hangs on one. Its ready replies go now, and its items not
// started yet get a worker of their own.
void batchRunner::watch(const std::shared_ptr<shared>& s) {
  process::uniqueLock lock(s->mu);
  for (;;) {
    s->wake.wait(lock, [&]() REQUIRES(s->mu) { return s->ending || !s->running.empty(); });
    if (s->ending) return;
    s->wake.waitFor(lock, s->stallTime, [&]() REQUIRES(s->mu) { return s->ending; });
    if (s->ending) return;
    auto running = s->running;
    lock.unlock();
    for (const auto& weak : running) {
      const auto b = weak.lock();
      if (!b) continue;
      std::vector<std::string> replies;
      bool rescue = false;
      {
        process::lockGuard batchLock(b->mu);
        const bool stalled = b->runners > 0 && b->started == b->seen;
        b->seen = b->started;
        if (stalled) {
          replies.swap(b->ready);
          rescue = !b->todo.empty();
          if (rescue) ++b->runners;
        }
      }
      if (!replies.empty()) s->deliver(std::move(replies));
      if (rescue && !s->pool.submit([s, b] { run(s, b); })) {
        process::lockGuard batchLock(b->mu);
        --b->runners;
      }
    }
    lock.lock();
    // Batches done and gone leave the list.
    std::erase_if(s->running, [](const std::weak_ptr<batch>& w) { return w.expired(); });
  }
}

}  // namespace bridge
