#include "support/background_workers.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace zq {

BackgroundWorkers& BackgroundWorkers::shared() {
  static BackgroundWorkers* workers = new BackgroundWorkers();
  return *workers;
}

BackgroundWorkers::BackgroundWorkers(std::chrono::milliseconds idleLifetime, size_t maxThreads, size_t maxLongTasks)
    : idleLifetime_(idleLifetime), maxThreads_(maxThreads), maxLongTasks_(std::min(maxLongTasks, maxThreads)) {}

BackgroundWorkers::~BackgroundWorkers() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

bool BackgroundWorkers::post(std::function<void()> task, Kind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  // Long tasks never hold more than their share, so at least maxThreads_ - maxLongTasks_ threads
  // are always short work's.
  if (kind == Kind::Long && longTasks_ >= maxLongTasks_) return false;
  tasks_.push_back(Task{std::move(task), kind});
  // Each waiting worker takes one queued task; a task beyond them needs a thread of its own.
  bool accepted = tasks_.size() <= idle_;
  if (accepted) {
    wake_.notify_one();
  } else if (threads_ < maxThreads_) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      accepted = true;
    } catch (const std::system_error&) {
    }
  }
  if (!accepted) {
    tasks_.pop_back();
    return false;
  }
  if (kind == Kind::Long) ++longTasks_;
  return true;
}

size_t BackgroundWorkers::threadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

size_t BackgroundWorkers::idleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

void BackgroundWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task.run();
      task.run = nullptr;  // release what the task captured before waiting again
      lock.lock();
      if (task.kind == Kind::Long) --longTasks_;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, idleLifetime_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace zq
