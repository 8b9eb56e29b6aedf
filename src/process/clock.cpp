#include "process/clock.h"

namespace process {
namespace {

class steadyClock final : public clock {
 public:
  timePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleepFor(duration d, const stopToken& stop) const override { return stop.waitFor(d); }
};

}  // namespace

const clock& systemClock() {
  static const steadyClock clock;
  return clock;
}

// Starts far from the epoch so that "now minus a long time" stays valid.
manualClock::manualClock(bool autoAdvance)
    : autoAdvance_(autoAdvance), now_(timePoint{} + std::chrono::hours(24 * 365)) {}

timePoint manualClock::now() const {
  process::lockGuard lock(mu_);
  return now_;
}

bool manualClock::sleepFor(duration d, const stopToken& stop) const {
  if (autoAdvance_) {
    if (stop.stopRequested()) return true;
    process::lockGuard lock(mu_);
    now_ += d;
    return false;
  }
  // Registered before taking mu_: the callback takes it, and may run at once.
  stopCallback wake(stop, [this] {
    process::lockGuard l(mu_);
    cv_.notifyAll();
  });
  process::uniqueLock lock(mu_);
  const auto target = now_ + d;
  ++sleepers_;
  cv_.wait(lock, [&]() REQUIRES(mu_) { return now_ >= target || stop.stopRequested(); });
  --sleepers_;
  return now_ < target;
}

int manualClock::sleepers() const {
  process::lockGuard lock(mu_);
  return sleepers_;
}

void manualClock::advance(duration d) {
  process::lockGuard lock(mu_);
  now_ += d;
  cv_.notifyAll();
}

}  // namespace process
