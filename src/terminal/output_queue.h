// A bounded first-in first-out queue that its producer closes.
//
// Closing is the end-of-stream signal: consumers still receive the items
// already queued, then "closed" (unless the closing discards them). A
// producer may wait for room as long as it takes, or a bounded time;
// consumers may wait until a deadline, or take without waiting. The
// queue remembers when its producer last queued an item, so that a consumer
// can tell how long the producer has been silent without waiting to see,
// and counts what went in and out, so that an observer that consumes
// nothing can wait for the next item to arrive.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "process/mutex.h"

namespace terminal {

template <typename T>
class boundedQueue {
 public:
  using clock = std::chrono::steady_clock;

  enum class status { item, timeout, closed };
  struct popped {
    status state = status::timeout;
    T value{};
  };

  explicit boundedQueue(std::size_t capacity) : capacity_(capacity) {}
  boundedQueue(const boundedQueue&) = delete;
  boundedQueue& operator=(const boundedQueue&) = delete;

  // Queues item when there is room within wait. item is moved from only
  // when the result is status::item; timeout means the queue stayed full.
  status pushFor(T&& item, std::chrono::nanoseconds wait) {
    process::uniqueLock lock(mu_);
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(wait);
    if (!notFull_.waitUntil(lock, deadline, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; }))
      return status::timeout;
    return addLocked(std::move(item));
  }

  status tryPush(T&& item) { return pushFor(std::move(item), std::chrono::nanoseconds::zero()); }

  // Queues item once there is room, however long that takes; closed (item
  // left with the caller) when the queue is closed first.
  status push(T&& item) {
    process::uniqueLock lock(mu_);
    notFull_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    return addLocked(std::move(item));
  }

  // The oldest item, or closed once the queue is closed and empty, or
  // timeout when the deadline passes first.
  popped popUntil(clock::time_point deadline) {
    process::uniqueLock lock(mu_);
    notEmpty_.waitUntil(lock, deadline, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  popped popFor(std::chrono::nanoseconds wait) {
    return popUntil(clock::now() + std::chrono::duration_cast<clock::duration>(wait));
  }

  // Without waiting; timeout means the queue is empty and open.
  popped tryPop() {
    process::lockGuard lock(mu_);
    return takeLocked();
  }

  // Ends the stream; items already queued stay for the consumers. Later
  // pushes are refused. Closing twice is harmless.
  void close() {
    process::lockGuard lock(mu_);
    closed_ = true;
    notEmpty_.notifyAll();
    notFull_.notifyAll();
    morePushed_.notifyAll();
  }

  // Ends the stream and drops what it holds, so that consumers see the end
  // at once: for a stream whose rest nobody is to use.
  void closeAndDiscard() {
    std::deque<T> dropped;  // freed after the unlock
    process::lockGuard lock(mu_);
    dropped.swap(items_);
    closed_ = true;
    notEmpty_.notifyAll();
    notFull_.notifyAll();
    morePushed_.notifyAll();
  }

  std::size_t size() const {
    process::lockGuard lock(mu_);
    return items_.size();
  }

  // Closed and empty: nothing more will ever come.
  bool ended() const {
    process::lockGuard lock(mu_);
    return closed_ && items_.empty();
  }

  std::size_t capacity() const { return capacity_; }

  // When the last item was queued; the queue's creation before the first.
  clock::time_point lastPush() const {
    process::lockGuard lock(mu_);
    return lastPush_;
  }

  // Items queued, and items taken, since the queue was made.
  std::uint64_t pushCount() const {
    process::lockGuard lock(mu_);
    return pushed_;
  }
  std::uint64_t popCount() const {
    process::lockGuard lock(mu_);
    return popped_;
  }

  // Waits, taking nothing, until more than seen items have been queued in
  // all, the queue is closed, or the deadline passes; true unless the
  // deadline passed first.
  bool waitPushUntil(std::uint64_t seen, clock::time_point deadline) {
    process::uniqueLock lock(mu_);
    ++watchers_;
    const bool moved = morePushed_.waitUntil(lock, deadline, [&]() REQUIRES(mu_) { return closed_ || pushed_ > seen; });
    --watchers_;
    return moved;
  }

 private:
  // With room made or the queue closed.
  status addLocked(T&& item) REQUIRES(mu_) {
    if (closed_) return status::closed;
    items_.push_back(std::move(item));
    lastPush_ = clock::now();
    ++pushed_;
    notEmpty_.notifyOne();
    if (watchers_ > 0) morePushed_.notifyAll();
    return status::item;
  }

  popped takeLocked() REQUIRES(mu_) {
    if (!items_.empty()) {
      popped p{status::item, std::move(items_.front())};
      items_.pop_front();
      ++popped_;
      notFull_.notifyOne();
      return p;
    }
    return {closed_ ? status::closed : status::timeout, T{}};
  }

  const std::size_t capacity_;
  mutable process::mutex mu_;
  process::condition notEmpty_;
  process::condition notFull_;
  process::condition morePushed_;  // for waitPushUntil
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  clock::time_point lastPush_ GUARDED_BY(mu_) = clock::now();
  std::uint64_t pushed_ GUARDED_BY(mu_) = 0;
  std::uint64_t popped_ GUARDED_BY(mu_) = 0;
  int watchers_ GUARDED_BY(mu_) = 0;  // threads in waitPushUntil
};

}  // namespace terminal
