// Runs one program as a child for a legacy page action and answers with one legacy reply whose
// method is the action's message name. No policy, time-out or tracking: the page asked for exactly
// this program. Each run holds a worker of the long-lived share of the host's background workers
// that drains both output pipes and reaps the child; a child that never ends keeps its worker
// waiting and never gets a reply. Without a worker to be had, the run is answered as a failed
// launch and nothing starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zq {

class BackgroundWorkers;
class PageReplies;

// The reply for a finished child: success when the status is 0; data is out, plus a line feed and
// err when err is not empty; error is err when the status is not 0.
struct LegacyRunReply {
  bool success = false;
  std::string data;
  std::string error;
};

class LegacyCommandRunner {
 public:
  // "NAME=value" strings for each child, taken on the launching thread.
  using EnvironmentSource = std::function<std::vector<std::string>()>;

  // `replies` must outlive every run started here. Without `childEnvironment` children get a
  // snapshot of the host's own environment (so variables the page set are visible).
  explicit LegacyCommandRunner(PageReplies& replies, EnvironmentSource childEnvironment = {},
                               BackgroundWorkers* workers = nullptr);  // default: the shared workers

  // Starts `executable` (no PATH search) with `args` after argv[0]; returns after the launch. A
  // failed launch is answered with the system's description of the failure.
  void runProc(const std::string& executable, const std::vector<std::string>& args, const std::string& method);
  // Runs `commandLine` through "/bin/bash" "-c".
  void runCmd(const std::string& commandLine, const std::string& method);

  // `waitStatus` as waitpid reports it (-1 when the child could not be waited for). A stream that
  // is not valid UTF-8 counts as empty.
  static LegacyRunReply compose(const std::string& out, const std::string& err, int waitStatus);

 private:
  PageReplies& replies_;
  EnvironmentSource childEnvironment_;
  BackgroundWorkers& workers_;
};

}  // namespace zq
