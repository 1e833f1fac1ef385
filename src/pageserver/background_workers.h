// Runs tasks concurrently on background threads, reusing idle ones: an idle worker takes each
// task, and a new thread starts when none is idle, so a task that blocks (a peer that never sends
// its request) never holds up another. A worker left idle for a while ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zq {

class BackgroundWorkers {
 public:
  // The process-wide workers; never destroyed, as detached threads may use them until exit.
  static BackgroundWorkers& shared();

  explicit BackgroundWorkers(std::chrono::milliseconds idleLifetime = std::chrono::seconds(10));
  // Runs the queued tasks, then waits for every worker to end.
  ~BackgroundWorkers();
  BackgroundWorkers(const BackgroundWorkers&) = delete;
  BackgroundWorkers& operator=(const BackgroundWorkers&) = delete;

  // False (the task is dropped, not run) only when no worker is idle and no thread can be started.
  bool post(std::function<void()> task);

  size_t threadCount();  // threads alive now, idle or busy

 private:
  void work();

  const std::chrono::milliseconds idleLifetime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;  // workers waiting for a task
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace zq
