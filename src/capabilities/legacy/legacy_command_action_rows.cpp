/*
 * Binds each legacy message name to its handler in the action table. The handlers keep a reference
 * to `commands`, which must outlive them.
 */
#include "capabilities/legacy/legacy_command_action_rows.h"

#include "capabilities/legacy/legacy_command_actions.h"
#include "support/action_table.h"

namespace zq {

void addLegacyCommandActions(ActionTable& actions, LegacyCommandActions& commands) {
  auto& c = commands;
  for (const char* name : {"executeCommand", "shellExec"}) {
    // A handler receives only the parameters, so each one carries its own copy of the name.
    actions.onMessage(name, [&c, name = std::string(name)](const Json& params) { c.executeCommand(name, params); });
  }
  for (const char* name : {"gitStatus", "gitLog", "gitBranch", "gitDiff", "gitPull"}) {
    actions.onMessage(name, [&c, name = std::string(name)](const Json& params) { c.runGit(name, params); });
  }
  actions.onMessage("createProject", [&c](const Json& params) { c.createProject(params); });
  actions.onMessage("runAppleScript", [&c](const Json& params) { c.runAppleScript(params); });
}

}  // namespace zq
