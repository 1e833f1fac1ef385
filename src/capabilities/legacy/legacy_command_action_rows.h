// The legacy messages that start programs: "executeCommand", "shellExec", the five git actions,
// "createProject" and "runAppleScript".
#pragma once

namespace zq {

class ActionTable;
class LegacyCommandActions;

void addLegacyCommandActions(ActionTable& actions, LegacyCommandActions& commands);

}  // namespace zq
