// An elastic pool of request workers: the threads that serve the bridge's
// requests.
//
// Model: a task goes to an idle worker when there is one; otherwise a new
// worker starts, up to maxWorkers; beyond that the task waits in a queue of
// at most maxQueued. A worker that has had nothing to do for idleTimeout
// ends. So a flood of requests costs at most maxWorkers threads and
// maxQueued waiting tasks, and a quiet sidecar holds no workers at all.
// submit() refuses what it cannot queue instead of blocking its caller (the
// read loop), which answers the request with an error.
//
// Invariants: workers() <= maxWorkers; the tasks queued beyond the idle and
// starting workers are at most maxQueued. The destructor
// lets the workers finish the tasks already queued and waits for them.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "process/thread_annotations.h"

namespace bridge {

struct poolLimits {
  std::size_t maxWorkers = 64;
  std::size_t maxQueued = 4096;
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(5);
};

class requestPool {
 public:
  explicit requestPool(poolLimits limits = {});
  ~requestPool();
  requestPool(const requestPool&) = delete;
  requestPool& operator=(const requestPool&) = delete;

  // Runs task on a worker; false when it can neither start one nor queue it.
  bool submit(std::function<void()> task);

  std::size_t workers() const;      // threads alive, busy or idle
  std::size_t idleWorkers() const;  // threads waiting for a task
  std::size_t queued() const;   // tasks waiting for a worker

 private:
  void work();
  bool startWorker() REQUIRES(mu_);

  const poolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // a task was queued, or the pool closes
  std::condition_variable stopped_;  // the last worker ended
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t workers_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;      // workers waiting for a task
  std::size_t starting_ GUARDED_BY(mu_) = 0;  // workers started that have not looked at the queue yet
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace bridge
