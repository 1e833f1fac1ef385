/*
 * Builds the argv and the environment overrides that the service is started with; nothing is
 * started here. The two belong together: when no listed node is executable, the command leaves the
 * search to env, which walks the PATH set in the overrides.
 */
#include "agent/zav_launch_command.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zq {

std::string zavScriptPath(const std::string& root) { return root + "/node_modules/@deepseek-ai/zav/lib/bin.js"; }

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // A directory can pass the X_OK test too, where it means search permission, hence the
  // regular-file test.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ZavLaunchCommand zavLaunchCommand(const std::string& root, int port,
                                  const std::function<bool(const std::string&)>& isExecutable) {
  // Holds no interpreter: both paths below put theirs in front, so the script is argv[1] after a
  // found node but argv[2] after env.
  std::vector<std::string> serviceArgs = {zavScriptPath(root), "web",    "--no-open",         "--host",
                                          "127.0.0.1",         "--port", std::to_string(port)};
  for (const std::string& node :
       {root + "/node-runtime/bin/node", std::string("/opt/homebrew/bin/node"), std::string("/usr/local/bin/node")}) {
    if (!isExecutable(node)) continue;
    ZavLaunchCommand command{.program = node, .args = {node}};
    command.args.insert(command.args.end(), serviceArgs.begin(), serviceArgs.end());
    return command;
  }
  ZavLaunchCommand command{.program = "/usr/bin/env", .args = {"/usr/bin/env", "node"}};
  command.args.insert(command.args.end(), serviceArgs.begin(), serviceArgs.end());
  return command;
}

ZavLaunchCommand zavLaunchCommand(const std::string& root, int port) {
  return zavLaunchCommand(root, port, isExecutableFile);
}

std::map<std::string, std::string> zavEnvironmentOverrides(const ZavStartParams& params,
                                                           const std::optional<std::string>& hostPATH) {
  std::map<std::string, std::string> overrides;
  overrides["ZAV_HOME"] = params.home;
  // An empty key or model makes no entry, so a value inherited from the host stays in effect.
  if (!params.apiKey.empty()) overrides["DEEPSEEK_API_KEY"] = params.apiKey;
  if (!params.model.empty()) overrides["ZAV_MODEL"] = params.model;
  // The bundled folder leads, as in zavLaunchCommand, so helpers looking up node by name get the
  // bundled one too.
  overrides["PATH"] = params.root + "/node-runtime/bin:" + params.root +
                      "/node_modules/.bin:/opt/homebrew/bin:" + "/usr/local/bin:" + hostPATH.value_or("/usr/bin:/bin");
  return overrides;
}

}  // namespace zq
