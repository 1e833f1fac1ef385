/*
 * Works out the host's data and cache folders, resolves page paths against the former and decides
 * whether bridge logging is verbose.
 */
#include "app/folders.h"

#include "support/atomic_file.h"
#include "support/environment.h"
#include "support/expand_path.h"
#include "support/settings_store.h"
#include "support/user_dirs.h"

namespace zq {

std::string appDataDir() {
  std::string dir = userDataDir() + "/ZoqenAI";
  makeFolders(dir);
  return dir;
}

std::string deployTempDir() { return userCacheDir() + "/MacBrambix_Temp"; }

std::string resolvePath(const std::string& path) { return resolvePagePath(path, appDataDir); }

// A stored false does not switch logging off: the environment variable is still consulted.
bool verboseBridgeLog(const SettingsStore& settings) {
  if (settings.boolean("ZQVerboseBridge").value_or(false)) return true;
  return ProcessEnvironment::shared().get("ZQ_VERBOSE_BRIDGE").value_or("") == "1";
}

}  // namespace zq
