// The bytes of replies in flight, capped. A file read reserves its size
// before it allocates the data and gives it back once its reply has been
// written or has failed; a read that would pass the cap waits its turn. So
// reads requested faster than the bridge takes their replies hold at most
// the cap in memory (a single reservation larger than the cap still goes
// when nothing else is in flight).
//
// Thread safety: every member may be called from any thread; a ticket is
// owned by the thread that holds it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "process/thread_annotations.h"

namespace bridge {

inline constexpr std::size_t maxReplyBytesInFlight = std::size_t{256} << 20;

class replyBudget {
 public:
  // Bytes reserved until it is destroyed or reset.
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    ticket& operator=(ticket&& other) noexcept;
    ~ticket() { reset(); }
    void reset();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class replyBudget;
    ticket(replyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    replyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit replyBudget(std::size_t cap = maxReplyBytesInFlight) : cap_(cap) {}
  replyBudget(const replyBudget&) = delete;
  replyBudget& operator=(const replyBudget&) = delete;

  // Waits until bytes fit beside what is in flight, then reserves them.
  ticket reserve(std::size_t bytes);
  std::size_t inFlight() const;

 private:
  void release(std::size_t bytes);

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t inFlight_ GUARDED_BY(mu_) = 0;
};

}  // namespace bridge
