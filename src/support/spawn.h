// Starting child processes. Every child gets an explicit environment (taken under the environment
// lock unless the caller passes one) and closes every descriptor above 2, so it never holds the
// host's sockets or logs.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zq {

struct SpawnRequest {
  std::string program;                                  // absolute path of the executable
  std::vector<std::string> args;                        // argv[0] first
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; default: a snapshot
  std::string workingDir;                               // empty: the host's own
  // Descriptors for the child's standard streams; -1 keeps the host's own stream, -2 /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newProcessGroup = false;  // the child leads a group of its own (pgid == pid)
};

struct SpawnResult {
  pid_t pid = -1;  // > 0 on success
  int error = 0;   // errno of the failure
  std::string errorText() const;
  bool ok() const { return pid > 0; }
};

SpawnResult spawnProcess(const SpawnRequest& request);

// Waits for the child and returns its wait status (retrying on EINTR); -1 when it cannot wait.
int waitForChild(pid_t pid);

// A child's exit seen without reaping it: while it stays a zombie its id cannot be handed out
// again, so signals to it or its group reach only what it started.
enum class ExitWait { Poll, Block };
struct ChildExit {
  bool exited = false;  // false only with ExitWait::Poll, while the child runs
  int waitStatus = -1;  // as waitpid reports it, once exited; -1 when lost
  bool lost = false;    // reaped elsewhere (ECHILD): counts as exited, its status unknown
};
ChildExit peekChildExit(pid_t pid, ExitWait wait);

// Exit code in the shell's convention: the exit status, or 128 + the signal number.
int shellExitCode(int waitStatus);

// Runs a program to its end with the host's standard streams; returns the wait status, or -1 when
// it cannot be started.
int runAndWait(const std::string& program, const std::vector<std::string>& args);

// A pipe whose both ends are close-on-exec.
bool makePipe(int fds[2]);

// A child started with its standard output and error going into pipes.
struct PipedSpawn {
  SpawnResult spawned;      // on failure, `error` is the errno of the pipe or of the start
  bool pipeFailed = false;  // a pipe could not be made, so nothing was started
  int outFd = -1;           // read ends (close-on-exec), the caller's to close; -1 on failure
  int errFd = -1;           // also -1 with PipedStreams::OutOnly
};

enum class PipedStreams { OutAndErr, OutOnly };  // OutOnly: stderr stays as the request says

// Starts `request` with stdout (and stderr) replaced by the write ends of new pipes. Those ends
// are closed here once the child has them, so the read ends see end of file when every holder of
// the write ends has gone. On failure nothing is left open.
PipedSpawn spawnWithOutputPipes(SpawnRequest request, PipedStreams streams = PipedStreams::OutAndErr);

}  // namespace zq
