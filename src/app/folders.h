// The three folders of the host and the rule that turns a path from the page into an absolute one.
#pragma once

#include <string>

namespace zq {

class SettingsStore;

// $XDG_DATA_HOME/ZoqenAI, created (with parents) on every access; failure ignored.
std::string appDataDir();
// $XDG_CACHE_HOME/MacBrambix_Temp; creates nothing.
std::string deployTempDir();

// resolvePagePath with the data folder, which is made only when the path lies in it.
std::string resolvePath(const std::string& path);

// True when the setting ZQVerboseBridge reads as true, else exactly when ZQ_VERBOSE_BRIDGE is "1".
bool verboseBridgeLog(const SettingsStore& settings);

}  // namespace zq
