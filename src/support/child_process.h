// A child process that is always reaped: a waiter on the host's background workers (from their
// long-lived share) collects its exit status, so nothing the host starts is ever left a zombie,
// whoever holds the object.
#pragma once

#include "support/spawn.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zq {

class BackgroundWorkers;

class ChildProcess {
 public:
  // nullptr when the program cannot be started (`error` holds errno then; EAGAIN when no worker
  // was free to wait for it, and then nothing was started). Default workers: the shared ones.
  static std::shared_ptr<ChildProcess> start(const SpawnRequest& request, int* error = nullptr,
                                             BackgroundWorkers* workers = nullptr);

  pid_t pid() const { return pid_; }
  bool isRunning() const;
  // SIGTERM, without waiting; nothing when the child has already ended.
  void terminate();
  void kill();
  // Waits up to `seconds` (negative: forever); true when the child has ended.
  bool waitForExit(double seconds);
  int waitStatus() const;  // valid once ended

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void awaitExit();  // on the waiter: blocks until the child ends, then reaps it
  void signal(int sig);
  pid_t pid_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace zq
