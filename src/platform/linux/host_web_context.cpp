/*
 * Hands out WebKit's default context after giving its network session the proxies named in the
 * environment. The static in hostWebContext runs that step once, before its first caller gets the
 * context, so later changes to the environment are not picked up there.
 */
#include "platform/linux/host_web_context.h"

#include "platform/proxy_environment.h"
#include "support/environment.h"

#include <vector>

namespace zq {

void applyEnvironmentProxies(WebKitWebsiteDataManager* manager) {
  auto settings =
      proxySettingsFromEnvironment([](const std::string& name) { return ProcessEnvironment::shared().get(name); });
  if (!settings) return;  // the system's settings, as WebKit has them by default
  std::vector<const char*> ignore;
  for (const auto& host : settings->ignoreHosts) ignore.push_back(host.c_str());
  // WebKit expects a null-terminated array. The entries borrow the strings in settings, which must
  // outlive this use.
  ignore.push_back(nullptr);
  // Without a default proxy, only the schemes added below go through one.
  WebKitNetworkProxySettings* custom = webkit_network_proxy_settings_new(
      settings->defaultProxy.empty() ? nullptr : settings->defaultProxy.c_str(), ignore.data());
  for (const auto& [scheme, proxy] : settings->schemeProxies) {
    webkit_network_proxy_settings_add_proxy_for_scheme(custom, scheme.c_str(), proxy.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, custom);
  webkit_network_proxy_settings_free(custom);
}

WebKitWebContext* hostWebContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_get_default();
    applyEnvironmentProxies(webkit_web_context_get_website_data_manager(made));
    return made;
  }();
  return context;
}

}  // namespace zq
