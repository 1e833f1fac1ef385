#include "capabilities/shell/shell_execution.h"

#include "capabilities/shell/process_group_registry.h"
#include "support/json.h"
#include "support/spawn.h"
#include "support/utf8.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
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

// The wait status of an exited child, from what waitid reports.
int waitStatusFrom(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return -1;
  }
}

// Whether the shell has exited, without reaping it: while it stays a zombie its id cannot be handed
// out again, so signals to its group reach only what it started. A child that something else in
// the process reaped (ECHILD) counts as ended with its status unknown (-1), and as lost.
bool shellExited(pid_t pid, int& status, bool& lost) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid != pid) return false;
      status = waitStatusFrom(info);
      return true;
    }
    if (errno == EINTR) continue;
    status = -1;
    lost = true;
    return true;
  }
}

// Blocks until the shell has exited, leaving it unreaped.
void awaitShellExit(pid_t pid, int& status, bool& lost) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
      status = waitStatusFrom(info);
      return;
    }
    if (errno == EINTR) continue;
    status = -1;
    lost = true;
    return;
  }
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
  const double spawnedAt = monotonicNow();
  const int outFd = started.outFd;
  registry.trackGroup(pid, job.command);

  int pidFd = openPidDescriptor(pid);
  const bool hasDeadline = job.timeoutSeconds.has_value();
  const double deadline = hasDeadline ? spawnedAt + *job.timeoutSeconds : 0.0;

  BoundedBuffer out(job.outputLimit);
  BoundedBuffer err(job.outputLimit);
  std::vector<int> watched = {outFd, started.errFd};
  std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);  // not zeroed: every run pays for it
  bool exited = false;
  bool lost = false;  // reaped elsewhere: its group may no longer be ours to signal
  int status = 0;
  bool timedOut = false;

  for (;;) {
    std::vector<pollfd> fds;
    for (int fd : watched) fds.push_back({fd, POLLIN, 0});
    if (!exited && pidFd >= 0) fds.push_back({pidFd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
    if (ready > 0) {
      std::vector<int> stillWatched;
      for (size_t k = 0; k < watched.size(); ++k) {
        int fd = watched[k];
        short revents = fds[k].revents;
        bool keep = true;
        if (revents & (POLLIN | POLLHUP)) {
          ssize_t n = ::read(fd, buffer.get(), kReadBufferSize);
          if (n > 0) {
            (fd == outFd ? out : err).append(buffer.get(), static_cast<size_t>(n));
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
    if (!exited) exited = shellExited(pid, status, lost);
    if (exited && watched.empty()) break;
    if (hasDeadline && monotonicNow() > deadline) {
      timedOut = true;
      break;
    }
  }
  closeIfOpen(pidFd);

  // From here on the shell is exited or running, never reaped, until the group is untracked.
  auto groupAlive = [&] {
    return ::kill(-pid, 0) == 0 &&
           ProcessGroupRegistry::groupHasLivingMemberSince(pid, monotonicNow() - spawnedAt);
  };
  auto finish = [&] {
    registry.untrackGroup(pid);
    if (!lost) waitForChild(pid);
  };

  if (timedOut) {
    if (!lost) registry.signalGroup(pid, SIGTERM);
    // Grace period: the shell and everything left in its group get the chance to end on SIGTERM.
    double graceEnd = monotonicNow() + kTermGraceSeconds;
    while (!lost && monotonicNow() < graceEnd) {
      if (!exited) exited = shellExited(pid, status, lost);
      if (exited && !groupAlive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!lost && (!exited || groupAlive())) {
      // A shell or member ignoring SIGTERM must not outlive the time-out.
      registry.signalGroup(pid, SIGKILL);
      if (!exited) awaitShellExit(pid, status, lost);
    }
    for (int fd : watched) ::close(fd);
    finish();
    outcome.error = shellTimeoutErrorText(*job.timeoutSeconds, job.command);
    return outcome;
  }

  outcome.exitCode = status == -1 ? -1 : exitCodeFromWaitStatus(status);
  outcome.backgroundKilled = lost ? false : registry.reapGroupIfAlive(pid);
  finish();
  outcome.truncated = out.truncated() || err.truncated();
  outcome.stdoutText = out.decoded();
  outcome.stderrText = err.decoded();
  return outcome;
}

}  // namespace zq
