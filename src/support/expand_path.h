// The path step every file, image and desktop action applies to the paths it is given: only a
// leading "~" or "~/" is expanded to the home folder. Other forms (a tilde followed by a user
// name, relative paths, the empty path) stay as they are.
#pragma once

#include <string>

namespace zq {

std::string expandPath(const std::string& path);

}  // namespace zq
