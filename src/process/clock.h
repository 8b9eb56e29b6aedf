// Monotonic time behind an interface, so that the long limits of the
// sidecar (the 20-minute disconnect limit, the 2-hour idle limit) can be
// driven in tests without waiting for them.
//
// Thread safety: every clock may be used from any thread.
#pragma once

#include <chrono>

#include "process/mutex.h"
#include "process/stop.h"

namespace process {

using timePoint = std::chrono::steady_clock::time_point;
using duration = std::chrono::nanoseconds;

class clock {
 public:
  virtual ~clock() = default;
  virtual timePoint now() const = 0;
  // Waits until d has passed on this clock or stop fires; true when stop fired.
  virtual bool sleepFor(duration d, const stopToken& stop) const = 0;
};

// The steady clock of the host.
const clock& systemClock();

// A clock whose time moves only when told. With autoAdvance, every sleepFor
// moves the time forward by its duration and returns at once; otherwise it
// blocks until advance() has moved the time far enough, or stop fires.
class manualClock final : public clock {
 public:
  explicit manualClock(bool autoAdvance = false);
  timePoint now() const override;
  bool sleepFor(duration d, const stopToken& stop) const override;
  void advance(duration d);
  // Threads blocked in sleepFor now, so a test can advance after they sleep.
  int sleepers() const;

 private:
  const bool autoAdvance_;
  mutable process::mutex mu_;
  mutable process::condition cv_;
  mutable timePoint now_ GUARDED_BY(mu_);
  mutable int sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace process
