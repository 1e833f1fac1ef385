/*
 * Both lambdas hold `panels` by reference and forward the call unchanged, so the
 * BrowserPanelActions object must stay alive as long as the table can dispatch to it.
 */
#include "browser/browser_panel_action_rows.h"

#include "browser/browser_panel_actions.h"
#include "support/action_table.h"

namespace zq {

void addBrowserPanelActions(ActionTable& actions, BrowserPanelActions& panels) {
  actions.onParams("app.openWebPanel",
                   [&panels](const std::string& id, const Json& params) { panels.openWebPanel(id, params); });
  actions.onParams("app.openBrowserPanel",
                   [&panels](const std::string& id, const Json& params) { panels.openBrowserPanel(id, params); });
}

}  // namespace zq
