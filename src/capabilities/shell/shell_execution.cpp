#include "capabilities/shell/shell_execution.h"

#include "capabilities/shell/process_group_registry.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/spawn.h"
#include "support/utf8.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

constexpr int kPollMilliseconds = 100;
constexpr double kTermGraceSeconds = 2.0;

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

// A stream cut at the limit loses the incomplete character at the cut; one that is not UTF-8
// counts as empty.
std::string decoded(OutputPipeReader::Stream& stream) {
  if (stream.truncated) dropIncompleteUtf8Tail(stream.bytes);
  return isValidUtf8(stream.bytes) ? std::move(stream.bytes) : std::string();
}

}  // namespace

std::string shellTimeoutErrorText(double timeoutSeconds, const std::string& command) {
  return "命令超时(" + std::to_string(static_cast<long long>(timeoutSeconds)) + "s): " + command;
}

Json ShellOutcome::replyData() const {
  Json data = {
      {"exitCode", exitCode}, {"stdout", stdoutText}, {"stderr", stderrText}, {"backgroundKilled", backgroundKilled}};
  if (truncated) data["truncated"] = true;
  return data;
}

std::string shellProgram() { return ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh"; }

ShellOutcome executeShellJob(const ShellJob& job, ProcessGroupRegistry& registry) {
  ShellOutcome outcome;
  SpawnRequest request;
  request.program = shellProgram();
  request.args = {"/bin/sh", "-c", job.commandLine};
  request.environment = job.environment;
  request.stdinFd = -2;  // /dev/null
  request.newProcessGroup = true;
  if (!registry.beginStart()) {
    outcome.error = kShellQuittingError;
    return outcome;
  }
  PipedSpawn started = spawnWithOutputPipes(std::move(request));
  if (!started.spawned.ok()) registry.endStart();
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
  if (job.afterSpawn) job.afterSpawn(pid);
  registry.trackGroup(pid, job.command);
  registry.endStart();

  int pidFd = openPidDescriptor(pid);
  const bool hasDeadline = job.timeoutSeconds.has_value();
  const double deadline = hasDeadline ? spawnedAt + *job.timeoutSeconds : 0.0;

  OutputPipeReader output(started.outFd, started.errFd, job.outputLimit);
  bool exited = false;
  bool lost = false;  // reaped elsewhere: its group may no longer be ours to signal
  int status = 0;
  bool timedOut = false;
  // The shell stays unreaped until its group is untracked, so signals to the group reach only what
  // it started; one reaped elsewhere is lost.
  auto shellExited = [&](ExitWait wait) {
    ChildExit seen = peekChildExit(pid, wait);
    if (seen.exited) status = seen.waitStatus;
    if (seen.lost) lost = true;
    return seen.exited;
  };

  for (;;) {
    output.readAvailable(kPollMilliseconds, exited ? -1 : pidFd);
    if (!exited) exited = shellExited(ExitWait::Poll);
    if (exited && output.ended()) break;
    if (hasDeadline && monotonicNow() > deadline) {
      timedOut = true;
      break;
    }
  }
  closeIfOpen(pidFd);

  // From here on the shell is exited or running, never reaped, until the group is untracked.
  auto groupAlive = [&] {
    return ::kill(-pid, 0) == 0 && ProcessGroupRegistry::groupHasLivingMemberSince(pid, monotonicNow() - spawnedAt);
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
      if (!exited) exited = shellExited(ExitWait::Poll);
      if (exited && !groupAlive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!lost && (!exited || groupAlive())) {
      // A shell or member ignoring SIGTERM must not outlive the time-out.
      registry.signalGroup(pid, SIGKILL);
      if (!exited) shellExited(ExitWait::Block);
    }
    output.close();
    finish();
    outcome.error = shellTimeoutErrorText(*job.timeoutSeconds, job.command);
    return outcome;
  }

  outcome.exitCode = status == -1 ? -1 : shellExitCode(status);
  outcome.backgroundKilled = lost ? false : registry.reapGroupIfAlive(pid);
  finish();
  outcome.truncated = output.out().truncated || output.err().truncated;
  outcome.stdoutText = decoded(output.out());
  outcome.stderrText = decoded(output.err());
  return outcome;
}

}  // namespace zq
