/*
 * Finds the user's folders from the environment, with fixed places under the home folder as
 * fallback. The home folder itself comes from HOME or, when that is unset or empty, from the
 * password database, which also serves "~name". Nothing is cached or created here.
 */
#include "support/user_dirs.h"

#include "support/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace zq {
namespace {

std::string absoluteEnv(const char* name) {
  auto value = ProcessEnvironment::shared().get(name);
  // A relative value counts as unset, since its meaning would change with the working folder.
  if (value && !value->empty() && (*value)[0] == '/') return *value;
  return "";
}

std::string passwdHome(const char* user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() may return -1 for no fixed limit.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = user ? getpwnam_r(user, &pw, buffer.data(), buffer.size(), &result)
                : getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result);
  if (rc != 0 || !result || !result->pw_dir) return "";
  // pw_dir points into `buffer`, so the text must be copied before returning.
  return result->pw_dir;
}

}  // namespace

std::string homeDir() {
  auto home = ProcessEnvironment::shared().get("HOME");
  if (home && !home->empty()) return *home;
  return passwdHome(nullptr);
}

std::string userConfigDir() {
  auto dir = absoluteEnv("XDG_CONFIG_HOME");
  return dir.empty() ? homeDir() + "/.config" : dir;
}

std::string userDataDir() {
  auto dir = absoluteEnv("XDG_DATA_HOME");
  return dir.empty() ? homeDir() + "/.local/share" : dir;
}

std::string userCacheDir() {
  auto dir = absoluteEnv("XDG_CACHE_HOME");
  return dir.empty() ? homeDir() + "/.cache" : dir;
}

std::string userRuntimeDir() {
  auto dir = absoluteEnv("XDG_RUNTIME_DIR");
  return dir.empty() ? userCacheDir() : dir;
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto slash = path.find('/');
  // For "~bob/x" the slash is at 4: three characters from 1 give "bob", and the rest is "/x".
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) return homeDir() + rest;
  std::string home = passwdHome(user.c_str());
  if (home.empty()) return path;
  return home + rest;
}

}  // namespace zq
