// A cancellation flag that any thread may observe, wait on, or hook a
// callback to. (std::stop_token is missing from some standard libraries we
// build with.)
//
// A stopSource fires once; every stopToken made from it sees the same flag.
// Callbacks registered with stopCallback run once: at once on the
// registering thread when the source has already fired, otherwise on the
// thread that fires it. A stopCallback's destructor waits for a callback that
// is running on another thread, so the callback may use what it captured.
//
// Thread safety: every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace process {

namespace detail {
struct stopState;
}

class stopToken {
 public:
  stopToken() = default;  // a token that never fires

  bool stopRequested() const;
  // Waits for d to pass or the stop to fire; returns true when it fired.
  bool waitFor(std::chrono::nanoseconds d) const;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class stopSource;
  friend class stopCallback;
  explicit stopToken(std::shared_ptr<detail::stopState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::stopState> state_;
};

class stopSource {
 public:
  stopSource();
  // Fires the stop; returns false when it had fired already.
  bool requestStop();
  bool stopRequested() const;
  stopToken token() const { return stopToken(state_); }

 private:
  std::shared_ptr<detail::stopState> state_;
};

class stopCallback {
 public:
  stopCallback(const stopToken& token, std::function<void()> fn);
  ~stopCallback();
  stopCallback(const stopCallback&) = delete;
  stopCallback& operator=(const stopCallback&) = delete;

 private:
  std::shared_ptr<detail::stopState> state_;
  std::uint64_t id_ = 0;  // 0: not registered
};

}  // namespace process
