#include "capabilities/legacy/legacy_command_actions.h"

#include "capabilities/legacy/legacy_command_runner.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/page_replies.h"
#include "support/user_dirs.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

namespace zq {
namespace {

// The first of `keys` whose value is a text (an empty text counts; later keys are not looked at).
std::optional<std::string> firstText(const Json& params, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = jsonString(params, key)) return text;
  }
  return std::nullopt;
}

// The git arguments of each git action.
const char* gitArguments(const std::string& name) {
  if (name == "gitStatus") return "status";
  if (name == "gitLog") return "log --oneline -20";
  if (name == "gitBranch") return "branch -a";
  if (name == "gitDiff") return "diff --stat";
  if (name == "gitPull") return "pull";
  return nullptr;
}

}  // namespace

LegacyCommandActions::LegacyCommandActions(LegacyCommandRunner& runner, PageReplies& replies, const Clock& clock,
                                           std::function<std::string()> homeFolder)
    : runner_(runner), replies_(replies), clock_(clock), homeFolder_(std::move(homeFolder)) {
  if (!homeFolder_) homeFolder_ = [] { return homeDir(); };
}

bool LegacyCommandActions::handle(const std::string& name, const Json& params) {
  if (name == "executeCommand" || name == "shellExec") {
    executeCommand(name, params);
    return true;
  }
  if (runGit(name, params)) return true;
  if (name == "createProject") {
    createProject(params);
    return true;
  }
  if (name == "runAppleScript") {
    runAppleScript(params);
    return true;
  }
  return false;
}

void LegacyCommandActions::executeCommand(const std::string& name, const Json& params) {
  std::string commandLine = firstText(params, {"command", "cmd", "value"}).value_or("");
  if (commandLine.empty()) {
    replies_.callbackToJS(name, false, "", "命令为空");
    return;
  }
  runner_.runCmd(commandLine, name);
}

bool LegacyCommandActions::runGit(const std::string& name, const Json& params) {
  const char* arguments = gitArguments(name);
  if (!arguments) return false;
  std::string folder = firstText(params, {"path", "cwd"}).value_or(homeFolder_());
  runner_.runCmd(changeFolderCommand(folder) + " && git " + arguments + " 2>&1", name);
  return true;
}

void LegacyCommandActions::createProject(const Json& params) {
  auto projectName = jsonString(params, "projectName");
  auto basePath = jsonString(params, "basePath");
  if (!projectName || !basePath) {
    replies_.callbackToJS("createProject", false, "", "缺少项目名或路径");
    return;
  }
  std::string folder = *basePath + "/" + *projectName;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    replies_.callbackToJS("createProject", false, "", error.message());
    return;
  }
  runner_.runCmd(projectCommandLine(folder, *projectName, utcStamp(clock_.wallSeconds())), "createProject");
}

void LegacyCommandActions::runAppleScript(const Json& params) {
  std::string script = firstText(params, {"script", "value"}).value_or("");
  runner_.runProc("/usr/bin/osascript", {"-e", script}, "runAppleScript");
}

std::string LegacyCommandActions::shellWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string LegacyCommandActions::changeFolderCommand(const std::string& folder) {
  // "--" ends cd's options, so "-P" or "-L" is no option that sends cd to $HOME. A lone "-" means
  // $OLDPWD even then, and a relative name may be looked up along $CDPATH: "./" keeps a relative
  // folder relative to the working folder.
  const bool relative = !folder.empty() && folder[0] != '/';
  return "cd -- " + shellWord(relative ? "./" + folder : folder);
}

std::string LegacyCommandActions::projectCommandLine(const std::string& folder, const std::string& projectName,
                                                     const std::string& stamp) {
  // printf rather than echo: echo would take a leading "-n" or "-e" of the text as an option.
  return changeFolderCommand(folder) + " && git init 2>&1" + " && printf '%s\\n' " + shellWord("# " + projectName) +
         " > README.md" + " && printf '%s\\n' " + shellWord("创建时间: " + stamp) + " >> README.md" +
         " && printf '%s\\n' '.DS_Store' > .gitignore" + " && echo OK";
}

std::string LegacyCommandActions::utcStamp(double wallSeconds) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(wallSeconds));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return text;
}

}  // namespace zq
