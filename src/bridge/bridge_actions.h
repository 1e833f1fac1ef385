// Every action the page can ask for, in one place: the 25 script-message names in the order the
// web view registers them ("nativeBridge", the carrier of the namespaced actions, among them), then
// the 41 namespaced actions in dispatch order, each with the rule that prepares its parameters.
// The comment on each row names the subsystem that connects it.
#pragma once

#include "support/action_table.h"

#include <string>
#include <vector>

namespace zq {

// The rows, none connected.
ActionTable bridgeActionTable();

// The 25 script-message names in registration order.
std::vector<std::string> scriptMessageNames();

}  // namespace zq
