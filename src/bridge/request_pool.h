// An elastic pool of request workers: the threads that serve the bridge's
// requests.
//
// Model: a task goes to an idle worker when there is one; otherwise a new
// worker starts, up to maxWorkers; beyond that the task waits in a queue of
// at most maxQueued. A worker that has had nothing to do for idleTimeout
// ends. So a flood of requests costs at most maxWorkers threads and
// maxQueued waiting tasks, and a quiet sidecar holds no workers at all.
// submit() refuses what it cannot queue instead of blocking its caller (the
// connection's thread, or the read loop for a large message), which answers
// the request with an error. Where the pools sit among the sidecar's
// threads: docs/ARCHITECTURE.md.
//
// Invariants: workers() <= maxWorkers; the tasks queued beyond the idle and
// starting workers are at most maxQueued. The destructor
// lets the workers finish the tasks already queued and waits for them. A
// pool may also go with the last task of one of its own workers (a task
// that held the last owner of the pool's owner): that worker ends by itself
// afterwards, on the pool's state, which the workers share.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "process/mutex.h"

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
  std::size_t queued() const;       // tasks waiting for a worker

 private:
  struct state {
    explicit state(poolLimits l) : limits(l) {}
    const poolLimits limits;
    mutable process::mutex mu;
    process::condition wake;     // a task was queued, or the pool closes
    process::condition stopped;  // a worker ended
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    std::size_t workers GUARDED_BY(mu) = 0;
    std::size_t idle GUARDED_BY(mu) = 0;      // workers waiting for a task
    std::size_t starting GUARDED_BY(mu) = 0;  // workers started that have not looked at the queue yet
    bool closing GUARDED_BY(mu) = false;
  };

  static void work(const std::shared_ptr<state>& s);
  bool startWorker() REQUIRES(state_->mu);

  const std::shared_ptr<state> state_;
};

}  // namespace bridge
