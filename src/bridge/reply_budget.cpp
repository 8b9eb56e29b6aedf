#include "bridge/reply_budget.h"

#include <utility>

namespace bridge {

replyBudget::ticket::ticket(ticket&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_), order_(other.order_) {}

replyBudget::ticket& replyBudget::ticket::operator=(ticket&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
    order_ = other.order_;
  }
  return *this;
}

void replyBudget::ticket::reset() {
  if (budget_ != nullptr) budget_->release(*this, bytes_);
  budget_ = nullptr;
}

void replyBudget::ticket::grow(std::size_t more) {
  if (budget_ != nullptr && more > 0) budget_->grow(*this, more);
}

void replyBudget::ticket::shrinkTo(std::size_t bytes) {
  if (budget_ == nullptr || bytes >= bytes_) return;
  const std::size_t less = bytes_ - bytes;
  bytes_ = bytes;
  budget_->release(ticket(), less);
}

replyBudget::ticket replyBudget::reserve(std::size_t bytes) {
  process::uniqueLock lock(mu_);
  freed_.wait(lock, [&]() REQUIRES(mu_) { return fits(bytes) || reserved_.empty(); });
  const auto order = nextOrder_++;
  reserved_.insert(order);
  count(bytes);
  return ticket(this, bytes, order);
}

replyBudget::ticket replyBudget::hold(std::size_t bytes) {
  process::lockGuard lock(mu_);
  count(bytes);
  return ticket(this, bytes, 0);
}

std::size_t replyBudget::inFlight() const {
  process::lockGuard lock(mu_);
  return inFlight_;
}

void replyBudget::grow(ticket& t, std::size_t more) {
  process::uniqueLock lock(mu_);
  if (t.order_ != 0) freed_.wait(lock, [&]() REQUIRES(mu_) { return fits(more) || oldest(t.order_); });
  count(more);
  t.bytes_ += more;
}

void replyBudget::count(std::size_t bytes) {
  inFlight_ += bytes;
  below_.store(inFlight_ < cap_, std::memory_order_relaxed);
}

// t's bytes, or part of them (t is then a blank ticket): a reservation
// leaves the line only when it goes whole.
void replyBudget::release(const ticket& t, std::size_t bytes) {
  {
    process::lockGuard lock(mu_);
    inFlight_ -= bytes;
    below_.store(inFlight_ < cap_, std::memory_order_relaxed);
    if (t.order_ != 0) reserved_.erase(reserved_.find(t.order_));
  }
  freed_.notifyAll();
}

}  // namespace bridge
