#include "capabilities/shell/shell_execution.h"

#include "capabilities/shell/process_group_registry.h"
#include "support/spawn.h"
#include "support/utf8.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

constexpr size_t kReadBufferSize = 65536;
constexpr int kPollMilliseconds = 100;
constexpr double kTermGraceSeconds = 2.0;

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A descriptor that becomes readable when the child exits, so a run ends as soon as the shell does
// instead of at the next 100-ms poll. -1 where the kernel has no pidfd.
int openPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Non-blocking reap. A child that something else in the process reaped (ECHILD) counts as ended,
// with its status unknown (-1), so the loop never waits for it forever.
bool shellEnded(pid_t pid, int& status) {
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  if (r < 0 && errno == ECHILD) {
    status = -1;
    return true;
  }
  return false;
}

bool groupStillAlive(pid_t pgid) {
  return ::kill(-pgid, 0) == 0 && ProcessGroupRegistry::groupHasLivingMember(pgid);
}

class BoundedBuffer {
 public:
  explicit BoundedBuffer(size_t limit) : limit_(limit) {}
  void append(const char* data, size_t size) {
    size_t room = bytes_.size() < limit_ ? limit_ - bytes_.size() : 0;
    if (size > room) {
      truncated_ = true;
      size = room;
    }
    bytes_.append(data, size);
  }
  std::string decoded() {
    if (truncated_) dropIncompleteUtf8Tail(bytes_);
    return isValidUtf8(bytes_) ? std::move(bytes_) : std::string();
  }
  bool truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string bytes_;
  bool truncated_ = false;
};

}  // namespace

std::string shellTimeoutErrorText(double timeoutSeconds, const std::string& command) {
  return "命令超时(" + std::to_string(static_cast<long long>(timeoutSeconds)) + "s): " + command;
}

Json ShellOutcome::replyData() const {
  Json data = {{"exitCode", exitCode},
               {"stdout", stdoutText},
               {"stderr", stderrText},
               {"backgroundKilled", backgroundKilled}};
  if (truncated) data["truncated"] = true;
  return data;
}

std::string shellProgram() {
  return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
}

int exitCodeFromWaitStatus(int status) {
  if ((status & 0x7f) != 0) return 128 + (status & 0x7f);
  return (status >> 8) & 0xff;
}

ShellOutcome executeShellJob(const ShellJob& job, ProcessGroupRegistry& registry) {
  ShellOutcome outcome;
  SpawnRequest request;
  request.program = shellProgram();
  request.args = {"/bin/sh", "-c", job.commandLine};
  request.environment = job.environment;
  request.stdinFd = -2;  // /dev/null
  request.newProcessGroup = true;
  PipedSpawn started = spawnWithOutputPipes(std::move(request));
  if (started.pipeFailed) {
    outcome.error = "管道创建失败";
    return outcome;
  }
  if (!started.spawned.ok()) {
    outcome.error = "无法启动 shell: " + started.spawned.errorText();
    return outcome;
  }
  const pid_t pid = started.spawned.pid;  // also the id of its process group
  const int outFd = started.outFd;
  registry.trackGroup(pid, job.command);

  int pidFd = openPidDescriptor(pid);
  const bool hasDeadline = job.timeoutSeconds.has_value();
  const double deadline = hasDeadline ? monotonicNow() + *job.timeoutSeconds : 0.0;

  BoundedBuffer out(job.outputLimit);
  BoundedBuffer err(job.outputLimit);
  std::vector<int> watched = {outFd, started.errFd};
  std::vector<char> buffer(kReadBufferSize);
  bool reaped = false;
  int status = 0;
  bool timedOut = false;

  for (;;) {
    std::vector<pollfd> fds;
    for (int fd : watched) fds.push_back({fd, POLLIN, 0});
    if (!reaped && pidFd >= 0) fds.push_back({pidFd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
    if (ready > 0) {
      std::vector<int> stillWatched;
      for (size_t k = 0; k < watched.size(); ++k) {
        int fd = watched[k];
        short revents = fds[k].revents;
        bool keep = true;
        if (revents & (POLLIN | POLLHUP)) {
          ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n > 0) {
            (fd == outFd ? out : err).append(buffer.data(), static_cast<size_t>(n));
          } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
            keep = false;
          }
        } else if (revents & (POLLERR | POLLNVAL)) {
          keep = false;
        }
        if (keep) {
          stillWatched.push_back(fd);
        } else {
          ::close(fd);
        }
      }
      watched = std::move(stillWatched);
    }
    if (!reaped) reaped = shellEnded(pid, status);
    if (reaped && watched.empty()) break;
    if (hasDeadline && monotonicNow() > deadline) {
      timedOut = true;
      break;
    }
  }
  closeIfOpen(pidFd);

  if (timedOut) {
    ::kill(-pid, SIGTERM);
    // Grace period: the shell and everything left in its group get the chance to end on SIGTERM.
    double graceEnd = monotonicNow() + kTermGraceSeconds;
    while (monotonicNow() < graceEnd) {
      if (!reaped) reaped = shellEnded(pid, status);
      if (reaped && !groupStillAlive(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      waitForChild(pid);
    } else if (groupStillAlive(pid)) {
      // A member ignoring SIGTERM (the shell itself already gone) must not outlive the time-out.
      ::kill(-pid, SIGKILL);
    }
    for (int fd : watched) ::close(fd);
    registry.untrackGroup(pid);
    outcome.error = shellTimeoutErrorText(*job.timeoutSeconds, job.command);
    return outcome;
  }

  outcome.exitCode = status == -1 ? -1 : exitCodeFromWaitStatus(status);
  outcome.backgroundKilled = registry.reapGroupIfAlive(pid);
  registry.untrackGroup(pid);
  outcome.truncated = out.truncated() || err.truncated();
  outcome.stdoutText = out.decoded();
  outcome.stderrText = err.decoded();
  return outcome;
}

}  // namespace zq
