// The user's folders by the XDG base-directory rules (HOME and XDG_* are read at each call, so
// tests can point them at temporary folders).
#pragma once

#include <string>

namespace zq {

std::string homeDir();         // $HOME, else the password database
std::string userConfigDir();   // $XDG_CONFIG_HOME or ~/.config
std::string userDataDir();     // $XDG_DATA_HOME or ~/.local/share
std::string userCacheDir();    // $XDG_CACHE_HOME or ~/.cache
std::string userRuntimeDir();  // $XDG_RUNTIME_DIR, else the cache folder

// "~" and "~user" expansion: a lone leading tilde becomes the home folder, "~name" that user's
// home folder when such a user exists; anything else is returned unchanged.
std::string expandTilde(const std::string& path);

}  // namespace zq
