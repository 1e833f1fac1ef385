// The proxies that the user's environment names, as settings for the web engine that reach every
// loopback address directly: the host's own page and scripts, and the agent service's signed-in
// pages, never pass through a proxy, while every other address keeps the user's proxy.
//
// The variables are read as the system's proxy library reads them: http_proxy (or HTTP_PROXY) for
// every scheme, https_proxy (or HTTPS_PROXY) for https when set; a value without "://" names no
// proxy; no_proxy (or NO_PROXY) lists hosts, domains and address ranges that go directly.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct ProxySettings {
  std::string defaultProxy;                          // "" none: directly, unless the scheme has one
  std::map<std::string, std::string> schemeProxies;  // e.g. "https" → its proxy
  std::vector<std::string> ignoreHosts;              // the user's no_proxy entries, then loopback
};

// Entries of no_proxy kept; the rest are dropped (the loopback entries are always added).
constexpr size_t kMaxNoProxyEntries = 256;

// Loopback in the ignore-list syntax of the web engine: a name covers the names under it.
inline const std::vector<std::string>& loopbackIgnoreHosts() {
  static const std::vector<std::string> hosts = {"localhost", "localhost.", "127.0.0.0/8", "::1",
                                                 "::ffff:127.0.0.0/104"};
  return hosts;
}

// nullopt when the environment names no proxy (the engine's own settings stay then).
using EnvironmentVariable = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<ProxySettings> proxySettingsFromEnvironment(const EnvironmentVariable& variable);

}  // namespace zq
