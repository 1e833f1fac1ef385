/*
 * Routes the "app.startZavService" action to the launcher, which is captured by reference and must
 * outlive the registered handler.
 */
#include "agent/zav_action_rows.h"

#include "agent/zav_service_launcher.h"
#include "support/action_table.h"

namespace zq {

void addZavActions(ActionTable& actions, ZavServiceLauncher& launcher) {
  actions.onParams("app.startZavService",
                   [&launcher](const std::string& id, const Json& params) { launcher.startZavService(id, params); });
}

}  // namespace zq
