// The host's one executor for background work. Runs tasks concurrently on background threads,
// reusing idle ones: an idle worker takes each task, and a new thread starts when none is idle, so
// a task that blocks (a peer that never sends its request, a child being waited for) never holds
// up another. The number of threads is bounded: at the bound a task is refused, never queued
// behind blocked ones and never allowed to end the process. A worker left idle for a while ends.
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

  static constexpr size_t kDefaultMaxThreads = 256;

  explicit BackgroundWorkers(std::chrono::milliseconds idleLifetime = std::chrono::seconds(10),
                             size_t maxThreads = kDefaultMaxThreads);
  // Runs the queued tasks, then waits for every worker to end.
  ~BackgroundWorkers();
  BackgroundWorkers(const BackgroundWorkers&) = delete;
  BackgroundWorkers& operator=(const BackgroundWorkers&) = delete;

  // False (the task is dropped, not run) when no worker is idle and no thread may or can be
  // started; the caller answers its own error then.
  bool post(std::function<void()> task);

  size_t threadCount();  // threads alive now, idle or busy

 private:
  void work();

  const std::chrono::milliseconds idleLifetime_;
  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;  // workers waiting for a task
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace zq
