#include "support/expand_path.h"

#include "support/user_dirs.h"

namespace zq {

std::string expandPath(const std::string& path) {
  if (path == "~") return homeDir();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return homeDir() + path.substr(1);
  return path;
}

}  // namespace zq
