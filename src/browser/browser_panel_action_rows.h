// "app.openWebPanel" and "app.openBrowserPanel".
#pragma once

namespace zq {

class ActionTable;
class BrowserPanelActions;

void addBrowserPanelActions(ActionTable& actions, BrowserPanelActions& panels);

}  // namespace zq
