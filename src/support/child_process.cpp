#include "support/child_process.h"

#include "support/background_workers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <sys/wait.h>

namespace zq {

std::shared_ptr<ChildProcess> ChildProcess::start(const SpawnRequest& request, int* error,
                                                 BackgroundWorkers* workers) {
  // The waiter is placed before the child exists: without a worker nothing is started, so no child
  // is ever left unreaped.
  std::promise<std::shared_ptr<ChildProcess>> handOver;
  std::shared_future<std::shared_ptr<ChildProcess>> started = handOver.get_future().share();
  BackgroundWorkers& pool = workers ? *workers : BackgroundWorkers::shared();
  if (!pool.post([started] {
        std::shared_ptr<ChildProcess> child = started.get();
        if (child) child->awaitExit();
      }, BackgroundWorkers::Kind::Long)) {
    if (error) *error = EAGAIN;
    return nullptr;
  }
  SpawnResult spawned = spawnProcess(request);
  if (!spawned.ok()) {
    handOver.set_value(nullptr);
    if (error) *error = spawned.error;
    return nullptr;
  }
  std::shared_ptr<ChildProcess> child(new ChildProcess(spawned.pid));
  handOver.set_value(child);
  return child;
}

void ChildProcess::awaitExit() {
  // Wait without reaping first: the pid stays ours until it is reaped under the lock, so a signal
  // sent under the lock can never reach a process that reused the number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> guard(mutex_);
  status_ = waitForChild(pid_);
  exited_ = true;
  ended_.notify_all();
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
