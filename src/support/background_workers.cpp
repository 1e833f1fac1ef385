#include "support/background_workers.h"

#include <system_error>
#include <thread>

namespace zq {

BackgroundWorkers& BackgroundWorkers::shared() {
  static BackgroundWorkers* workers = new BackgroundWorkers();
  return *workers;
}

BackgroundWorkers::BackgroundWorkers(std::chrono::milliseconds idleLifetime, size_t maxThreads)
    : idleLifetime_(idleLifetime), maxThreads_(maxThreads) {}

BackgroundWorkers::~BackgroundWorkers() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

bool BackgroundWorkers::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // Each waiting worker takes one queued task; a task beyond them needs a thread of its own.
  if (tasks_.size() <= idle_) {
    wake_.notify_one();
    return true;
  }
  if (threads_ >= maxThreads_) {
    tasks_.pop_back();
    return false;
  }
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
    return true;
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
}

size_t BackgroundWorkers::threadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void BackgroundWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task captured before waiting again
      lock.lock();
    }
    if (stopping_) break;
    ++idle_;
    bool woken =
        wake_.wait_for(lock, idleLifetime_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace zq
