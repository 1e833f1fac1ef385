// The one web context of the host: WebKit's default context, shared by the main web view, the web
// panels and the browser windows (and so their cookies and their network session).
#pragma once

#include <webkit2/webkit2.h>

namespace zq {

// The default context; its first use gives its network session the environment's proxies with
// every loopback address sent directly (proxy_environment.h).
WebKitWebContext* hostWebContext();

// Reads the environment's proxies now and, when it names any, gives `manager`'s network session
// custom settings with them that reach loopback directly; otherwise the settings stay as they are.
void applyEnvironmentProxies(WebKitWebsiteDataManager* manager);

}  // namespace zq
