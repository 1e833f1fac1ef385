#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <sys/wait.h>
#include <csignal>
#include <thread>

namespace zq {

std::shared_ptr<ChildProcess> ChildProcess::start(const SpawnRequest& request, int* error) {
  SpawnResult spawned = spawnProcess(request);
  if (!spawned.ok()) {
    if (error) *error = spawned.error;
    return nullptr;
  }
  std::shared_ptr<ChildProcess> child(new ChildProcess(spawned.pid));
  std::thread([child] {
    // Wait without reaping first: the pid stays ours until it is reaped under the lock, so a
    // signal sent under the lock can never reach a process that reused the number.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(child->pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(child->mutex_);
    int status = waitForChild(child->pid_);
    child->exited_ = true;
    child->status_ = status;
    child->ended_.notify_all();
  }).detach();
  return child;
}

bool ChildProcess::isRunning() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return !exited_;
}

void ChildProcess::signal(int sig) {
  // Checked under the lock: once reaped, the pid may belong to someone else.
  std::lock_guard<std::mutex> guard(mutex_);
  if (!exited_) ::kill(pid_, sig);
}

void ChildProcess::terminate() { signal(SIGTERM); }
void ChildProcess::kill() { signal(SIGKILL); }

bool ChildProcess::waitForExit(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (seconds < 0) {
    ended_.wait(lock, [this] { return exited_; });
    return true;
  }
  return ended_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return exited_; });
}

int ChildProcess::waitStatus() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_;
}

}  // namespace zq
