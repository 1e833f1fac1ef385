// The page's shell actions: "shell.run" (a command line through the POSIX shell on a worker
// thread, checked by the safety policy first), "shell.which" and "shell.cancelPath". Replies go
// through the namespaced reply only.
//
// Every run holds a worker of the host's background workers for its whole life (the pool starts a
// thread rather than queue a run behind a long sleep), taken from the long-lived share so that
// runs never leave short actions without one; when none can be had, the run answers as a failed
// start. A worker keeps the registry alive by itself and replies only while the runner exists.
#pragma once

#include "capabilities/shell/process_group_registry.h"
#include "support/json_fwd.h"
#include "support/logger.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class BackgroundWorkers;
class PageReplies;

class ShellRunner {
 public:
  static constexpr size_t kDefaultOutputLimit = 32u * 1024 * 1024;  // bytes per stream

  // `executableFolder` is the first entry of the children's PATH (the bundle's bin folder);
  // `dataFolder` holds the registry file "bg_groups.json".
  ShellRunner(PageReplies& replies, Logger log, std::string executableFolder, std::string dataFolder,
              size_t outputLimit = kDefaultOutputLimit,
              BackgroundWorkers* workers = nullptr);  // default: the host's shared workers
  ~ShellRunner();
  ShellRunner(const ShellRunner&) = delete;
  ShellRunner& operator=(const ShellRunner&) = delete;

  // "shell.run": checks and logs on the calling thread, returns at once; the reply comes from the
  // worker. `params` is the request's parameter object (null or another type: missing).
  void runShell(const std::string& id, const Json& params);
  // "shell.which": runs /usr/bin/which to its end on the calling thread and replies.
  void whichCmd(const std::string& id, const Json& params);
  // "shell.cancelPath": kills every tracked group (about 0.5 s), then replies {"ok": true}.
  void cancelPath(const std::string& id);

  // Launch and quit steps.
  void reapStaleGroupsOnLaunch() { registry_->reapStaleGroupsOnLaunch(); }
  void killAllTrackedGroups() { registry_->killAllTrackedGroups(); }
  // The quit step: no run starts any more, and every group started is killed.
  void applicationWillTerminate() { registry_->killAllTrackedGroupsAtQuit(); }
  ProcessGroupRegistry& registry() { return *registry_; }

  // The children's PATH: the executable folder, the usual extra folders, the process's own PATH,
  // the system folders; empty and repeated entries dropped. Read afresh on every call.
  std::string enrichedPATH() const;
  // The process environment (one consistent snapshot) with PATH replaced by the enriched PATH.
  std::vector<std::string> spawnEnvStrings() const;

  static std::vector<std::string> spawnEnvStringsFrom(const std::string& executableFolder);
  static std::string enrichedPATHFrom(const std::string& executableFolder,
                                      const std::optional<std::string>& processPath);
  // The effective time-out of a run: a positive "timeout" clamped to 1...3600 s; absent (no
  // deadline) for 0, negative or non-numeric values.
  static std::optional<double> effectiveTimeout(const Json& params);

  struct CommandLine {
    std::string command;  // the "command" parameter
    std::string line;     // what the shell runs
    std::string joined;   // command and args joined with blanks (the policy's fallback)
  };
  // Absent when params is not an object, "command" is not a string or "args" not an array of
  // strings.
  static std::optional<CommandLine> commandLineFrom(const Json& params);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ProcessGroupRegistry> registry_;
  Logger log_;
  std::string executableFolder_;
  size_t outputLimit_;
  BackgroundWorkers& workers_;
};

}  // namespace zq
