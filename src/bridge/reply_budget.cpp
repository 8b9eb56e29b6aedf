#include "bridge/reply_budget.h"

#include <algorithm>

namespace bridge {

replyBudget::ticket& replyBudget::ticket::operator=(ticket&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void replyBudget::ticket::reset() {
  if (budget_ != nullptr) budget_->release(bytes_);
  budget_ = nullptr;
}

replyBudget::ticket replyBudget::reserve(std::size_t bytes) {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return inFlight_ == 0 || bytes <= cap_ - std::min(cap_, inFlight_); });
  inFlight_ += bytes;
  return ticket(this, bytes);
}

std::size_t replyBudget::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

void replyBudget::release(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    inFlight_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace bridge
