// The legacy page actions that start programs: "executeCommand" and "shellExec" (the page's own
// command line through bash), the five git actions, "createProject" and "runAppleScript". Each
// reads its parameter dictionary (a wrong JSON type counts as missing) and hands a run to the
// legacy command runner, or answers a missing parameter at once.
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <string>

namespace zq {

class Clock;
class LegacyCommandRunner;
class PageReplies;

class LegacyCommandActions {
 public:
  // `homeFolder` names the folder of a git action without "path" or "cwd" (default: the user's
  // home); `clock` stamps the README of a new project.
  LegacyCommandActions(LegacyCommandRunner& runner, PageReplies& replies, const Clock& clock,
                       std::function<std::string()> homeFolder = {});

  // True when `name` is one of the actions above, which is then started or answered. Call on the
  // main thread with the legacy parameter dictionary (anything but an object counts as empty).
  bool handle(const std::string& name, const Json& params);

  // "executeCommand" or "shellExec" (the name is the reply's method).
  void executeCommand(const std::string& name, const Json& params);
  // "gitStatus", "gitLog", "gitBranch", "gitDiff" or "gitPull"; false for any other name.
  bool runGit(const std::string& name, const Json& params);
  void createProject(const Json& params);
  void runAppleScript(const Json& params);

  // `text` as one single-quoted shell word that no character of it can end.
  static std::string shellWord(const std::string& text);
  // The shell command that changes into `folder`, whatever its name looks like.
  static std::string changeFolderCommand(const std::string& folder);
  // The bash command line that fills a new project folder; `stamp` as "2025-03-01 08:05:09 +0000".
  static std::string projectCommandLine(const std::string& folder, const std::string& projectName,
                                        const std::string& stamp);
  // Seconds since 1970 as UTC "year-month-day hours:minutes:seconds +0000".
  static std::string utcStamp(double wallSeconds);

 private:
  LegacyCommandRunner& runner_;
  PageReplies& replies_;
  const Clock& clock_;
  std::function<std::string()> homeFolder_;
};

}  // namespace zq
