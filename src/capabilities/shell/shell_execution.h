// One shell.run command from spawn to outcome, on the calling (worker) thread: the command line
// runs through the POSIX shell in a process group of its own, both output streams are drained
// continuously, an optional deadline is enforced, and whatever the command left running in its
// group is killed once the shell has ended and both streams have closed.
#pragma once

#include "support/json_fwd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zq {

class ProcessGroupRegistry;

struct ShellJob {
  std::string commandLine;               // what the shell runs
  std::string command;                   // the page's "command" parameter: registered and quoted in time-outs
  std::optional<double> timeoutSeconds;  // already clamped; absent: no deadline
  std::vector<std::string> environment;  // "NAME=value"
  size_t outputLimit = 0;                // bytes kept per stream; the rest is read and dropped
  // Called on the worker with the shell's pid after the spawn and before its group is registered
  // (tests hold a start there).
  std::function<void(pid_t)> afterSpawn;
};

struct ShellOutcome {
  std::optional<std::string> error;  // set: the reply is this error and nothing else
  int exitCode = 0;
  std::string stdoutText;  // "" when the bytes were not valid UTF-8
  std::string stderrText;
  bool backgroundKilled = false;
  bool truncated = false;  // a stream went past the output limit

  // {"exitCode","stdout","stderr","backgroundKilled"} plus "truncated": true when cut.
  Json replyData() const;
};

// The answer to a run asked for once the quit has begun.
inline constexpr const char* kShellQuittingError = "应用正在退出";

// The shell: bash in POSIX mode (argv[0] "/bin/sh"), or /bin/sh where bash is missing.
std::string shellProgram();

ShellOutcome executeShellJob(const ShellJob& job, ProcessGroupRegistry& registry);

// The time-out error: "命令超时(" + whole seconds (truncated) + "s): " + the command.
std::string shellTimeoutErrorText(double timeoutSeconds, const std::string& command);

}  // namespace zq
