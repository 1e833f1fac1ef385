/*
 * Resolves the link to the running executable and replaces its last two path parts with lib and
 * the given name.
 */
#include "platform/linux/bundle_lib_path.h"

#include <unistd.h>

#include <climits>

namespace zq {

std::string bundleLibPath(const std::string& name) {
  char buffer[PATH_MAX];
  // readlink adds no terminating null, so the returned length marks the end.
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "";
  std::string executable(buffer, static_cast<size_t>(length));
  std::string bin = executable.substr(0, executable.rfind('/'));
  return bin.substr(0, bin.rfind('/') + 1) + "lib/" + name;
}

}  // namespace zq
