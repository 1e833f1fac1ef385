/*
 * Expands a leading "~" to the home folder and places relative page paths under a data folder.
 */
#include "support/expand_path.h"

#include "support/user_dirs.h"

namespace zq {

std::string expandPath(const std::string& path) {
  if (path == "~") return homeDir();
  // A form such as "~name/x" does not match and is returned unchanged.
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return homeDir() + path.substr(1);
  return path;
}

std::string resolvePagePath(const std::string& path, const std::function<std::string()>& dataDir) {
  if (!path.empty() && path[0] == '/') return path;
  if (!path.empty() && path[0] == '~') return expandTilde(path);
  // The callback runs only here, so absolute and "~" paths never ask for the folder.
  return dataDir() + "/" + path;
}

std::string resolvePagePath(const std::string& path, const std::string& dataDir) {
  return resolvePagePath(path, [&dataDir] { return dataDir; });
}

}  // namespace zq
