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
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_all();
  // Destroyed by a task's end on one of its own workers: that worker is
  // still counted, and leaves when it is back in its loop.
  const std::size_t self = workerOf == state_.get() ? 1 : 0;
  state_->stopped.wait(lock, [&] { return state_->workers == self; });
}

bool requestPool::submit(std::function<void()> task) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  // Idle and starting workers will each take a queued task without more
  // ado; only the tasks beyond them wait.
  const std::size_t coming = s.idle + s.starting;
  if (s.queue.size() >= coming) {
    const bool started = s.workers < s.limits.maxWorkers && startWorker();
    if (!started && (s.workers == 0 || s.queue.size() - coming >= s.limits.maxQueued)) return false;
  }
  s.queue.push_back(std::move(task));
  s.wake.notify_one();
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
  std::unique_lock lock(s.mu);
  --s.starting;
  for (;;) {
    if (s.queue.empty()) {
      if (s.closing) break;
      ++s.idle;
      const bool woken = s.wake.wait_for(lock, s.limits.idleTimeout, [&] { return !s.queue.empty() || s.closing; });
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
  s.stopped.notify_all();
}

std::size_t requestPool::workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

std::size_t requestPool::idleWorkers() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

std::size_t requestPool::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace bridge
