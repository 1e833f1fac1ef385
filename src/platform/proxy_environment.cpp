/*
 * Builds proxy settings from environment variables, read through the lookup function it is given.
 * Without an http or https proxy the result is nullopt and the no_proxy list is not read at all.
 */
#include "platform/proxy_environment.h"

namespace zq {
namespace {

// The first of the names whose value names a proxy.
std::string proxyNamedBy(const EnvironmentVariable& variable, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = variable(name);
    if (value && value->find("://") != std::string::npos) return *value;
  }
  return "";
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<ProxySettings> proxySettingsFromEnvironment(const EnvironmentVariable& variable) {
  std::string http = proxyNamedBy(variable, {"http_proxy", "HTTP_PROXY"});
  std::string https = proxyNamedBy(variable, {"https_proxy", "HTTPS_PROXY"});
  if (http.empty() && https.empty()) return std::nullopt;
  ProxySettings settings;
  settings.defaultProxy = http;
  if (!https.empty()) settings.schemeProxies["https"] = https;
  auto noProxy = variable("no_proxy");
  // An empty lowercase variable counts as unset, so the uppercase one still gets its turn.
  if (!noProxy || noProxy->empty()) noProxy = variable("NO_PROXY");
  std::string list = noProxy.value_or("");
  for (size_t start = 0; start <= list.size() && settings.ignoreHosts.size() < kMaxNoProxyEntries;) {
    size_t comma = list.find(',', start);
    // For "a, b" the first pass takes "a" and the second " b", trimmed to "b". With no comma left
    // the length is huge, and substr cuts it at the end of the text.
    std::string entry = trimmed(list.substr(start, comma - start));
    if (!entry.empty()) settings.ignoreHosts.push_back(entry);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Added after the capped loop, so a full list of 256 entries still gets these.
  for (const auto& host : loopbackIgnoreHosts()) settings.ignoreHosts.push_back(host);
  return settings;
}

}  // namespace zq
