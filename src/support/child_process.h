// A child process that is always reaped: a waiter on the host's background workers (from their
// long-lived share) collects its exit status, so nothing the host starts is ever left a zombie,
// whoever holds the object.
#pragma once

#include "support/spawn.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

// Reads a child's output pipes until each one ends, all at the same time: a child that fills one
// pipe while the other is being waited on would otherwise block forever. Each stream keeps at most
// `limit` bytes; the rest is read and dropped, so the child never blocks on a full pipe.
class OutputPipeReader {
 public:
  struct Stream {
    std::string bytes;
    bool truncated = false;  // more than `limit` arrived
  };

  // Takes the read ends (-1: none) and closes each when it ends, at close(), or when destroyed.
  OutputPipeReader(int outFd, int errFd, size_t limit = SIZE_MAX);
  ~OutputPipeReader();
  OutputPipeReader(const OutputPipeReader&) = delete;
  OutputPipeReader& operator=(const OutputPipeReader&) = delete;

  // Waits up to `timeoutMs` (-1: as long as it takes) for output, or for `wakeFd` (>= 0, a pidfd
  // for example) to become readable, and reads what has come. False when poll fails (but for
  // EINTR, which returns true having read nothing).
  bool readAvailable(int timeoutMs, int wakeFd = -1);
  // Reads until every pipe has ended or poll fails.
  void readToEnd();
  bool ended() const { return fds_[0] < 0 && fds_[1] < 0; }
  void close();

  Stream& out() { return streams_[0]; }
  Stream& err() { return streams_[1]; }

 private:
  int fds_[2];
  Stream streams_[2];
  size_t limit_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace zq
