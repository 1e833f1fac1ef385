/*
 * Connects the shell action names to one ShellRunner, whose methods do all the work.
 */
#include "capabilities/shell/shell_action_rows.h"

#include "capabilities/shell/shell_runner.h"
#include "support/action_table.h"

namespace zq {

// The handlers hold `shell` by reference, so it must outlive any call `actions` makes to them.
void addShellActions(ActionTable& actions, ShellRunner& shell) {
  actions.onParams("shell.run", [&shell](const std::string& id, const Json& params) { shell.runShell(id, params); });
  actions.onId("shell.cancelPath", [&shell](const std::string& id) { shell.cancelPath(id); });
  actions.onParams("shell.which", [&shell](const std::string& id, const Json& params) { shell.whichCmd(id, params); });
}

}  // namespace zq
