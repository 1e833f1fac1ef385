// How the agent service is started: the script inside the installation, the node that runs it,
// its arguments and its environment.
#pragma once

#include "agent/zav_start_params.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zq {

struct ZavLaunchCommand {
  std::string program;            // absolute path
  std::vector<std::string> args;  // argv, argv[0] first
};

// root + "/node_modules/@deepseek-ai/zav/lib/bin.js"
std::string zavScriptPath(const std::string& root);

// The installation's own node, then the usual node locations; "/usr/bin/env node" when none of
// them is an executable file. `isExecutableFile` is the file test (tests replace it).
ZavLaunchCommand zavLaunchCommand(const std::string& root, int port,
                                  const std::function<bool(const std::string&)>& isExecutableFile);
ZavLaunchCommand zavLaunchCommand(const std::string& root, int port);

// A regular file (symbolic links followed) that this process may execute.
bool isExecutableFile(const std::string& path);

// The variables that replace or add to the host's environment in the child: ZAV_HOME, the API key
// and the model when not empty, and PATH with the installation's folders first. `hostPATH` is the
// host's own PATH, if it has one.
std::map<std::string, std::string> zavEnvironmentOverrides(const ZavStartParams& params,
                                                           const std::optional<std::string>& hostPATH);

}  // namespace zq
