#include "support/child_process.h"

#include "support/background_workers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq {

std::shared_ptr<ChildProcess> ChildProcess::start(const SpawnRequest& request, int* error, BackgroundWorkers* workers) {
  // The waiter is placed before the child exists: without a worker nothing is started, so no child
  // is ever left unreaped.
  std::promise<std::shared_ptr<ChildProcess>> handOver;
  std::shared_future<std::shared_ptr<ChildProcess>> started = handOver.get_future().share();
  BackgroundWorkers& pool = workers ? *workers : BackgroundWorkers::shared();
  if (!pool.post(
          [started] {
            std::shared_ptr<ChildProcess> child = started.get();
            if (child) child->awaitExit();
          },
          BackgroundWorkers::Kind::Long)) {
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
  peekChildExit(pid_, ExitWait::Block);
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

namespace {
constexpr size_t kPipeReadSize = 65536;
}  // namespace

OutputPipeReader::OutputPipeReader(int outFd, int errFd, size_t limit)
    : fds_{outFd, errFd}, limit_(limit), buffer_(new char[kPipeReadSize]) {}  // not zeroed: every run pays for it

OutputPipeReader::~OutputPipeReader() { close(); }

void OutputPipeReader::close() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool OutputPipeReader::readAvailable(int timeoutMs, int wakeFd) {
  pollfd polled[3];
  int slot[3];  // which stream each polled entry reads; -1 for the wake descriptor
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0) continue;
    polled[count] = {fds_[i], POLLIN, 0};
    slot[count++] = i;
  }
  if (wakeFd >= 0) {
    polled[count] = {wakeFd, POLLIN, 0};
    slot[count++] = -1;
  }
  int ready = ::poll(polled, count, timeoutMs);
  if (ready < 0) return errno == EINTR;
  for (nfds_t k = 0; k < count; ++k) {
    int i = slot[k];
    if (i < 0 || polled[k].revents == 0) continue;
    bool keep = true;
    if (polled[k].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(fds_[i], buffer_.get(), kPipeReadSize);
      if (n > 0) {
        Stream& stream = streams_[i];
        size_t size = static_cast<size_t>(n);
        size_t room = stream.bytes.size() < limit_ ? limit_ - stream.bytes.size() : 0;
        if (size > room) {
          stream.truncated = true;
          size = room;
        }
        stream.bytes.append(buffer_.get(), size);
      } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        keep = false;  // end of stream
      }
    } else if (polled[k].revents & (POLLERR | POLLNVAL)) {
      keep = false;
    }
    if (!keep) {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return true;
}

void OutputPipeReader::readToEnd() {
  while (!ended() && readAvailable(-1)) {
  }
}

}  // namespace zq
