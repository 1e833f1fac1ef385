/*
 * Admits callers to a shared byte total in turn. acquire() queues an entry and sleeps on changed_;
 * give(), reached when a Grant is released or destroyed, lowers held_ and wakes the waiters. A
 * Grant points back at its budget, so the budget must outlive it.
 */
#include "support/memory_budget.h"

#include <utility>

namespace zq {

MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    // The source loses its budget pointer, so its destructor gives nothing back.
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void MemoryBudget::Grant::release() {
  if (budget_) std::exchange(budget_, nullptr)->give(bytes_);
}

std::optional<MemoryBudget::Grant> MemoryBudget::acquire(uint64_t bytes, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto turn = waiting_.insert(waiting_.end(), bytes);
  // Both must hold: with 60 of 100 held, a 50 at the front keeps a later 10 waiting.
  const bool admitted = changed_.wait_for(lock, patience, [&] { return turn == waiting_.begin() && fits(bytes); });
  waiting_.erase(turn);
  // The next in line may fit now, or may have been waiting behind this one.
  changed_.notify_all();
  if (!admitted) return std::nullopt;
  held_ += bytes;
  return Grant(this, bytes);
}

uint64_t MemoryBudget::held() {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_;
}

size_t MemoryBudget::waiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.size();
}

void MemoryBudget::give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ -= bytes;
  }
  changed_.notify_all();
}

}  // namespace zq
