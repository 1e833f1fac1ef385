// "app.fetchText", "app.openFile", "app.revealInFinder", "screen.perm" and "screen.request".
#pragma once

namespace zq {

class ActionTable;
class DesktopActions;

void addDesktopActions(ActionTable& actions, DesktopActions& desktop);

}  // namespace zq
