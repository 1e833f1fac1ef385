// "shell.run", "shell.cancelPath" and "shell.which".
#pragma once

namespace zq {

class ActionTable;
class ShellRunner;

void addShellActions(ActionTable& actions, ShellRunner& shell);

}  // namespace zq
