// The folder where WebKit keeps the default context's site data ($XDG_DATA_HOME/<program name>),
// among it the cookie store with the agent service's sign-in. WebKit makes the folder 0755 and
// its stores 0644, and follows links to them; made private before the default context exists,
// and handed to WebKit by a path with no link in it, WebKit finds them in place.
#pragma once

#include <optional>
#include <string>

namespace zq {

// $XDG_DATA_HOME/<program name>
std::string defaultWebsiteDataFolder();

// Creates `folder` (with its parents, 0700) when missing and makes it 0700; creates the cookie and
// HSTS stores in it when missing (an empty file is an empty database) and makes them and the side
// files of an existing store 0600. The folder is reached through no link another user made (this
// user's own links are followed); a link in place of a store or a side file is removed, since
// WebKit would follow it. Returns the cookie store's path with no link in it, to hand to WebKit,
// or none when the store cannot be made private (another user's link or folder, for example):
// cookies then stay in memory. Call before the first use of the default web context, on every
// start (stores of older copies were 0644).
std::optional<std::string> protectWebsiteDataFolder(const std::string& folder);

// File names of the stores inside the folder.
constexpr const char* kCookieStoreName = "cookies.sqlite";
constexpr const char* kHstsStoreName = "hsts-storage.sqlite";

}  // namespace zq
