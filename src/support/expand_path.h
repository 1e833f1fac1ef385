// The two rules for paths from the page.
#pragma once

#include <functional>
#include <string>

namespace zq {

// The path step every file, image and desktop action applies to the paths it is given: only a
// leading "~" or "~/" is expanded to the home folder. Other forms (a tilde followed by a user
// name, relative paths, the empty path) stay as they are.
std::string expandPath(const std::string& path);

// Where a path the page names for the host's data lies: "/..." unchanged, "~..." tilde-expanded
// (expandTilde), anything else, the empty path included, `dataDir` + "/" + path, without
// normalisation. Touches no file; the function form asks for the folder only in that last case.
std::string resolvePagePath(const std::string& path, const std::function<std::string()>& dataDir);
std::string resolvePagePath(const std::string& path, const std::string& dataDir);

}  // namespace zq
