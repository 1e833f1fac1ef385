// The folder where WebKit keeps the default context's site data ($XDG_DATA_HOME/<program name>),
// among it the cookie store with the agent service's sign-in. WebKit makes the folder 0755 and
// its stores 0644; made private before the default context exists, WebKit finds them in place.
#pragma once

#include <string>

namespace zq {

// $XDG_DATA_HOME/<program name>
std::string defaultWebsiteDataFolder();

// Creates `folder` (with its parents) when missing and makes it 0700; creates the cookie and HSTS
// stores in it when missing (an empty file is an empty database) and makes them and the side
// files of an existing store 0600. Folders and files are only changed when they are this user's
// own and no symbolic link; other failures are left for WebKit to meet. Call before the first
// use of the default web context, on every start (stores of older copies were 0644).
void protectWebsiteDataFolder(const std::string& folder);

// File names of the stores inside the folder.
constexpr const char* kCookieStoreName = "cookies.sqlite";
constexpr const char* kHstsStoreName = "hsts-storage.sqlite";

}  // namespace zq
