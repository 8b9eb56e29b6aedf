// The one memory budget of the request path, in bytes: what replies being
// built or waiting to be written hold (file reads, listings, history views,
// terminal responses) and what requests taken from the bridge hold until
// they are served (the data of a write among them).
//
// Two kinds of tickets count against the cap:
//   - reserve(): memory about to be taken for a reply. It waits while the
//     bytes would pass the cap, unless no reservation older than it is
//     still held: the oldest always goes (one larger than the cap too), so
//     reservations never wait for each other in a circle. A reservation
//     that cannot know its size up front (a listing) grows as it learns
//     it, under the same rule.
//   - hold(): memory already taken (a message read from the bridge). It
//     never waits; instead the bridge is not read from while the budget is
//     past its cap (admits()), so inbound data waits in the bridge and the
//     network, not here. Reservations never wait for holds to go (a hold
//     may wait for a worker that a reservation holds), only for older
//     reservations.
// So the memory counted stays within the cap plus one reservation and what
// a read in progress brings, whatever the bridge sends or fails to read.
//
// Thread safety: every member of the budget may be called from any thread;
// a ticket, and a replyMemory, is owned by the thread that holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "process/mutex.h"

namespace bridge {

inline constexpr std::size_t maxReplyBytesInFlight = std::size_t{256} << 20;

class replyBudget {
 public:
  // Bytes counted until it is destroyed or reset.
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&& other) noexcept;
    ~ticket() { reset(); }
    void reset();
    std::size_t bytes() const { return bytes_; }
    // A reservation's more bytes, waiting as reserve() does; a hold's at once.
    void grow(std::size_t more);
    // Gives back what is counted beyond bytes.
    void shrinkTo(std::size_t bytes);

   private:
    friend class replyBudget;
    ticket(replyBudget* budget, std::size_t bytes, std::uint64_t order)
        : budget_(budget), bytes_(bytes), order_(order) {}
    replyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::uint64_t order_ = 0;  // a reservation's place in line; 0 for a hold
  };

  explicit replyBudget(std::size_t cap = maxReplyBytesInFlight) : cap_(cap) {}
  replyBudget(const replyBudget&) = delete;
  replyBudget& operator=(const replyBudget&) = delete;

  // Waits until bytes fit beside what is counted, or until every older
  // reservation is gone, then reserves them.
  ticket reserve(std::size_t bytes);
  // Counts bytes at once.
  ticket hold(std::size_t bytes);
  // What is counted is below the cap: more may be read from the bridge.
  bool admits() const { return below_.load(std::memory_order_relaxed); }
  std::size_t inFlight() const;
  std::size_t cap() const { return cap_; }

 private:
  bool fits(std::size_t bytes) const REQUIRES(mu_) { return inFlight_ + bytes <= cap_; }
  bool oldest(std::uint64_t order) const REQUIRES(mu_) { return reserved_.empty() || *reserved_.begin() >= order; }
  void grow(ticket& t, std::size_t more);
  void release(const ticket& t, std::size_t bytes);
  void count(std::size_t bytes) REQUIRES(mu_);

  const std::size_t cap_;
  mutable process::mutex mu_;
  process::condition freed_;
  std::size_t inFlight_ GUARDED_BY(mu_) = 0;
  std::uint64_t nextOrder_ GUARDED_BY(mu_) = 1;
  std::multiset<std::uint64_t> reserved_ GUARDED_BY(mu_);  // orders of the reservations held
  std::atomic<bool> below_{true};                          // inFlight_ < cap_
};

// The memory of one reply being built: reserved on its first growth (so a
// request whose reply never grows takes no place in line), grown after, and
// given back when this goes.
class replyMemory {
 public:
  explicit replyMemory(replyBudget& budget) : budget_(budget) {}
  void grow(std::size_t bytes) {
    if (ticket_)
      ticket_->grow(bytes);
    else
      ticket_ = budget_.reserve(bytes);
  }
  // grow as a function, valid while this lives.
  std::function<void(std::size_t)> growFunction() {
    return [this](std::size_t bytes) { grow(bytes); };
  }

 private:
  replyBudget& budget_;
  std::optional<replyBudget::ticket> ticket_;
};

}  // namespace bridge
