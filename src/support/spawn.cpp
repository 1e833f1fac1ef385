/*
 * Starts children with posix_spawn and collects how they ended. spawnProcess() turns a request
 * into argument lists, signal settings and an ordered list of file actions that the child carries
 * out before the program runs; runAndWait() and spawnWithOutputPipes() build on it. An ended child
 * stays a zombie until it is reaped: waitForChild() does that, while peekChildExit() only looks,
 * so a reaping wait must still follow a peek.
 */
#include "support/spawn.h"

#include "support/environment.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zq {

std::string SpawnResult::errorText() const { return std::strerror(error); }

SpawnResult spawnProcess(const SpawnRequest& request) {
  SpawnResult result;
  // Kept in a local because envp points into these strings until posix_spawn returns.
  std::vector<std::string> env = request.environment ? *request.environment : ProcessEnvironment::shared().snapshot();
  std::vector<char*> argv;
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(request.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Blocked and ignored signals pass through exec, so the child gets an empty mask and default
  // handling instead of the host's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (request.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  auto mapStream = [&](int from, int to) {
    if (from == -2) {
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (from >= 0) {
      // dup2 onto the same number would keep close-on-exec; go through a different slot then.
      if (from == to) {
        // The spare slot, 1000 to 1002, is closed again by the closefrom step below.
        posix_spawn_file_actions_adddup2(&actions, from, 1000 + to);
        posix_spawn_file_actions_adddup2(&actions, 1000 + to, to);
      } else {
        posix_spawn_file_actions_adddup2(&actions, from, to);
      }
    }
  };
  // Actions run in the order added, so a stderrFd of 1 means whatever the child's descriptor 1 has
  // become by then.
  mapStream(request.stdinFd, 0);
  mapStream(request.stdoutFd, 1);
  mapStream(request.stderrFd, 2);
  // Must follow the mappings: earlier, it would close the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!request.workingDir.empty()) {
    // Runs before exec, so a relative program path would be looked up from this folder.
    posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  result.pid = pid;
  return result;
}

int waitForChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

namespace {

// The wait status of an exited child, from what waitid reports.
int waitStatusFrom(const siginfo_t& info) {
  // Packs the parts as waitpid does: exit code 3 gives 0x300, signal 9 gives 9, and signal 11 with
  // a core dump gives 0x8B.
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return -1;
  }
}

}  // namespace

ChildExit peekChildExit(pid_t pid, ExitWait wait) {
  const int options = WEXITED | WNOWAIT | (wait == ExitWait::Poll ? WNOHANG : 0);
  // Zeroed since a polling waitid also succeeds while the child still runs; si_pid then differs
  // from pid.
  siginfo_t info{};
  ChildExit seen;
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) {
      if (info.si_pid != pid) return seen;  // still running (only without blocking)
      seen.exited = true;
      seen.waitStatus = waitStatusFrom(info);
      return seen;
    }
    if (errno == EINTR) continue;
    seen.exited = true;
    seen.lost = true;
    return seen;
  }
}

int shellExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  // A -1 from a failed wait matches neither test and comes out as -1; signal 15 above gives 143.
  return -1;
}

int runAndWait(const std::string& program, const std::vector<std::string>& args) {
  SpawnRequest request;
  request.program = program;
  request.args = args;
  auto spawned = spawnProcess(request);
  if (!spawned.ok()) return -1;
  return waitForChild(spawned.pid);
}

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

PipedSpawn spawnWithOutputPipes(SpawnRequest request, PipedStreams streams) {
  PipedSpawn result;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec pipes: a child that another thread spawns meanwhile never inherits our ends;
  // this child gets the write ends as its descriptors 1 and 2 only.
  if (!makePipe(outPipe)) {
    result.pipeFailed = true;
    result.spawned.error = errno;
    return result;
  }
  if (streams == PipedStreams::OutAndErr && !makePipe(errPipe)) {
    result.pipeFailed = true;
    // Stored before the closes, which may change errno.
    result.spawned.error = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  request.stdoutFd = outPipe[1];
  if (errPipe[1] >= 0) request.stderrFd = errPipe[1];
  result.spawned = spawnProcess(request);
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (!result.spawned.ok()) {
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return result;
  }
  result.outFd = outPipe[0];
  result.errFd = errPipe[0];
  return result;
}

}  // namespace zq
