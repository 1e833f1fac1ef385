// The host's one executor for background work. Runs tasks concurrently on background threads,
// reusing idle ones: an idle worker takes each task, and a new thread starts when none is idle, so
// a task that blocks (a peer that never sends its request, a child being waited for) never holds
// up another. The number of threads is bounded: at the bound a task is refused, never queued
// behind blocked ones and never allowed to end the process. A worker left idle for a while ends.
//
// Work that lives long (an event stream, the wait for a child, a command that runs for minutes) is
// posted as Kind::Long and may hold at most a bounded share of the threads; the rest stay for
// short work (a file read, one request), which therefore never fails because long work fills the
// pool.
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
  enum class Kind { Short, Long };

  // The process-wide workers; never destroyed, as detached threads may use them until exit.
  static BackgroundWorkers& shared();

  // Room for every long-lived holder at once (a soak of 200 commands, the phone server's event
  // streams), and a reserve of 128 threads for short work, above the short work that may block:
  // the phone server's requests (at most 64 connections) and the page server's acceptors.
  static constexpr size_t kDefaultMaxThreads = 384;
  static constexpr size_t kDefaultMaxLongTasks = 256;

  // `maxLongTasks` is capped at `maxThreads`.
  explicit BackgroundWorkers(std::chrono::milliseconds idleLifetime = std::chrono::seconds(10),
                             size_t maxThreads = kDefaultMaxThreads, size_t maxLongTasks = kDefaultMaxLongTasks);
  // Runs the queued tasks, then waits for every worker to end.
  ~BackgroundWorkers();
  BackgroundWorkers(const BackgroundWorkers&) = delete;
  BackgroundWorkers& operator=(const BackgroundWorkers&) = delete;

  // False (the task is dropped, not run) when no worker is idle and no thread may or can be
  // started, or for a long task when the long share is taken; the caller answers its own error
  // then.
  bool post(std::function<void()> task, Kind kind = Kind::Short);

  size_t threadCount();  // threads alive now, idle or busy
  size_t idleCount();    // threads waiting for a task now

 private:
  struct Task {
    std::function<void()> run;
    Kind kind;
  };
  void work();

  const std::chrono::milliseconds idleLifetime_;
  const size_t maxThreads_;
  const size_t maxLongTasks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Task> tasks_;
  size_t idle_ = 0;  // workers waiting for a task
  size_t threads_ = 0;
  size_t longTasks_ = 0;  // long tasks queued or running
  bool stopping_ = false;
};

}  // namespace zq
