/*
 * Binds five bridge action names to the methods of one DesktopActions. Rows made with onParams
 * pass the request id and its parameters, those made with onId the id alone. The lambdas hold the
 * object by reference, so it must outlive their use.
 */
#include "capabilities/desktop/desktop_action_rows.h"

#include "capabilities/desktop/desktop_actions.h"
#include "support/action_table.h"

namespace zq {

void addDesktopActions(ActionTable& actions, DesktopActions& desktop) {
  auto& d = desktop;
  actions.onParams("app.fetchText", [&d](const std::string& id, const Json& params) { d.fetchText(id, params); });
  actions.onParams("app.openFile", [&d](const std::string& id, const Json& params) { d.openFile(id, params); });
  actions.onParams("app.revealInFinder",
                   [&d](const std::string& id, const Json& params) { d.revealInFileManager(id, params); });
  actions.onId("screen.perm", [&d](const std::string& id) { d.screenPerm(id); });
  actions.onId("screen.request", [&d](const std::string& id) { d.screenRequest(id); });
}

}  // namespace zq
