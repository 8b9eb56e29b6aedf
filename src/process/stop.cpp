#include "process/stop.h"

#include "process/mutex.h"

#include <utility>
#include <vector>

namespace process {
namespace detail {

struct stopState {
  process::mutex mu;
  process::condition cv;
  bool stopped GUARDED_BY(mu) = false;
  std::uint64_t nextId GUARDED_BY(mu) = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);
  // The callback that the firing thread is running, and that thread.
  std::uint64_t runningId GUARDED_BY(mu) = 0;
  std::thread::id firingThread GUARDED_BY(mu);
};

}  // namespace detail

bool stopToken::stopRequested() const {
  if (!state_) return false;
  process::lockGuard lock(state_->mu);
  return state_->stopped;
}

bool stopToken::waitFor(std::chrono::nanoseconds d) const {
  return waitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool stopToken::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  process::uniqueLock lock(state_->mu);
  return state_->cv.waitUntil(lock, deadline, [&]() REQUIRES(state_->mu) { return state_->stopped; });
}

stopSource::stopSource() : state_(std::make_shared<detail::stopState>()) {}

bool stopSource::stopRequested() const { return token().stopRequested(); }

bool stopSource::requestStop() {
  process::uniqueLock lock(state_->mu);
  if (state_->stopped) return false;
  state_->stopped = true;
  state_->firingThread = std::this_thread::get_id();
  state_->cv.notifyAll();
  // Each callback runs without the lock, so that it may take other locks or
  // deregister other callbacks; one deregistered meanwhile is not run.
  while (!state_->callbacks.empty()) {
    auto [id, fn] = std::move(state_->callbacks.front());
    state_->callbacks.erase(state_->callbacks.begin());
    state_->runningId = id;
    lock.unlock();
    fn();
    lock.lock();
    state_->runningId = 0;
    state_->cv.notifyAll();
  }
  return true;
}

stopCallback::stopCallback(const stopToken& token, std::function<void()> fn) : state_(token.state_) {
  if (!state_) return;
  process::uniqueLock lock(state_->mu);
  if (state_->stopped) {
    lock.unlock();
    fn();
    return;
  }
  id_ = state_->nextId++;
  state_->callbacks.emplace_back(id_, std::move(fn));
}

stopCallback::~stopCallback() {
  if (id_ == 0) return;
  process::uniqueLock lock(state_->mu);
  for (auto it = state_->callbacks.begin(); it != state_->callbacks.end(); ++it) {
    if (it->first == id_) {
      state_->callbacks.erase(it);
      return;
    }
  }
  // Our callback is running on the firing thread: wait until it returns,
  // unless we are that thread (a callback destroying its own registration).
  if (state_->firingThread == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->runningId != id_; });
}

}  // namespace process
