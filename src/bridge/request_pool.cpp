#include "bridge/request_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "process/log.h"

namespace bridge {
namespace {

// The state of the pool whose worker the calling thread is, if any.
thread_local const void* workerOf = nullptr;

}  // namespace

requestPool::requestPool(poolLimits limits) : state_(std::make_shared<state>(limits)) {}

requestPool::~requestPool() {
  process::uniqueLock lock(state_->mu);
  state_->closing = true;
  state_->wake.notifyAll();
  // Destroyed by a task's end on one of its own workers: that worker is
  // still counted, and leaves when it is back in its loop.
  const std::size_t self = workerOf == state_.get() ? 1 : 0;
  state_->stopped.wait(lock, [&]() REQUIRES(state_->mu) { return state_->workers == self; });
}

bool requestPool::submit(std::function<void()> task) {
  process::lockGuard lock(state_->mu);
  // Idle and starting workers will each take a queued task without more
  // ado; only the tasks beyond them wait.
  const std::size_t coming = state_->idle + state_->starting;
  if (state_->queue.size() >= coming) {
    const bool started = state_->workers < state_->limits.maxWorkers && startWorker();
    if (!started && (state_->workers == 0 || state_->queue.size() - coming >= state_->limits.maxQueued)) return false;
  }
  state_->queue.push_back(std::move(task));
  state_->wake.notifyOne();
  return true;
}

// Called with the lock held. A thread that cannot be made is survived: the
// task waits for a worker that exists, or is refused.
bool requestPool::startWorker() {
  try {
    std::thread([s = state_] { work(s); }).detach();
  } catch (const std::system_error& e) {
    process::logf("warning: cannot start a request worker: {}", e.what());
    return false;
  }
  ++state_->workers;
  ++state_->starting;
  return true;
}

void requestPool::work(const std::shared_ptr<state>& shared) {
  auto& s = *shared;
  workerOf = &s;
  process::uniqueLock lock(s.mu);
  --s.starting;
  for (;;) {
    if (s.queue.empty()) {
      if (s.closing) break;
      ++s.idle;
      const bool woken =
          s.wake.waitFor(lock, s.limits.idleTimeout, [&]() REQUIRES(s.mu) { return !s.queue.empty() || s.closing; });
      --s.idle;
      if (!woken) break;
      continue;
    }
    auto task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      process::logf("request task failed: {}", e.what());
    } catch (...) {
      process::logLine("request task failed");
    }
    task = nullptr;  // what the task holds goes before the worker counts as idle
    lock.lock();
  }
  --s.workers;
  s.stopped.notifyAll();
}

std::size_t requestPool::workers() const {
  process::lockGuard lock(state_->mu);
  return state_->workers;
}

std::size_t requestPool::idleWorkers() const {
  process::lockGuard lock(state_->mu);
  return state_->idle;
}

std::size_t requestPool::queued() const {
  process::lockGuard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace bridge
