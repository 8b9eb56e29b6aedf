#include "bridge/request_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "process/log.h"

namespace bridge {

requestPool::requestPool(poolLimits limits) : limits_(limits) {}

requestPool::~requestPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  wake_.notify_all();
  stopped_.wait(lock, [this] { return workers_ == 0; });
}

bool requestPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Idle and starting workers will each take a queued task without more
  // ado; only the tasks beyond them wait.
  const std::size_t coming = idle_ + starting_;
  if (queue_.size() >= coming) {
    const bool started = workers_ < limits_.maxWorkers && startWorker();
    if (!started && (workers_ == 0 || queue_.size() - coming >= limits_.maxQueued)) return false;
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

// Called with mu_ held. A thread that cannot be made is survived: the task
// waits for a worker that exists, or is refused.
bool requestPool::startWorker() {
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    process::logf("warning: cannot start a request worker: {}", e.what());
    return false;
  }
  ++workers_;
  ++starting_;
  return true;
}

void requestPool::work() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, limits_.idleTimeout, [this] { return !queue_.empty() || closing_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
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
  if (--workers_ == 0) stopped_.notify_all();
}

std::size_t requestPool::workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

std::size_t requestPool::idleWorkers() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t requestPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace bridge
