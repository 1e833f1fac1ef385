// A counting semaphore over bytes: work that needs much memory at once (decoding an image, reading
// its text) takes its share before it starts and gives it back when it ends, so that what runs side
// by side stays within one total.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace zq {

class MemoryBudget {
 public:
  // A share taken; given back when this goes. Move only.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Grant& operator=(Grant&& other) noexcept;
    ~Grant() { release(); }
    uint64_t bytes() const { return budget_ ? bytes_ : 0; }
    void release();

   private:
    friend class MemoryBudget;
    Grant(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  explicit MemoryBudget(uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `bytes` fit beside what is held, taking turns in the order asked (a large share is
  // not passed over for ever by small ones). A share larger than the whole total is taken when
  // nothing else is held. nullopt when `patience` passes first.
  std::optional<Grant> acquire(uint64_t bytes, std::chrono::milliseconds patience);

  uint64_t total() const { return total_; }
  uint64_t held();
  size_t waiting();  // callers waiting for their share

 private:
  void give(uint64_t bytes);
  bool fits(uint64_t bytes) const { return held_ == 0 || held_ + bytes <= total_; }

  const uint64_t total_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t held_ = 0;
  std::list<uint64_t> waiting_;  // one entry per waiter, in the order they asked
};

}  // namespace zq
