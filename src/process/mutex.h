// A mutex, its two locks and a condition variable that clang's
// -Wthread-safety understands: the standard ones in libstdc++ carry no
// annotations, so a GUARDED_BY naming a std::mutex checks nothing. These wrap
// the standard types and cost nothing more.
//   mutex      the capability that GUARDED_BY and REQUIRES name
//   lockGuard  holds a mutex for its scope (std::lock_guard)
//   uniqueLock holds it for its scope, may unlock and lock again in between,
//              and is what a condition waits with (std::unique_lock)
//   condition  waits on a uniqueLock; the predicate runs with the mutex held,
//              so it is written [&]() REQUIRES(mu) { ... } to read guarded fields
//
// Thread safety: as the standard types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "process/thread_annotations.h"

namespace process {

class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class uniqueLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY lockGuard {
 public:
  explicit lockGuard(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~lockGuard() RELEASE() { mu_.unlock(); }
  lockGuard(const lockGuard&) = delete;
  lockGuard& operator=(const lockGuard&) = delete;

 private:
  mutex& mu_;
};

class SCOPED_CAPABILITY uniqueLock {
 public:
  explicit uniqueLock(mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~uniqueLock() RELEASE() = default;
  uniqueLock(const uniqueLock&) = delete;
  uniqueLock& operator=(const uniqueLock&) = delete;
  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class condition;
  std::unique_lock<std::mutex> lock_;
};

// The waits give the mutex up and take it back before they return, which
// the analysis cannot follow inside them; to their callers the lock is held
// throughout, as it is.
class condition {
 public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  template <class Predicate>
  void wait(uniqueLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(ready));
  }
  // Each returns ready() as it last found it: false when the time ran out first.
  template <class Rep, class Period, class Predicate>
  bool waitFor(uniqueLock& lock, const std::chrono::duration<Rep, Period>& patience,
               Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, patience, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(uniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace process
