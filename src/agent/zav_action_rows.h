// "app.startZavService".
#pragma once

namespace zq {

// Declares the function that registers one action with its launcher.
class ActionTable;
class ZavServiceLauncher;

void addZavActions(ActionTable& actions, ZavServiceLauncher& launcher);

}  // namespace zq
