#include "platform/page_origin.h"

#include <glib.h>

namespace zq {

std::string originOfURI(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "";
  std::string origin;
  std::string scheme = g_uri_get_scheme(parsed);  // GLib gives it in lower case
  if (scheme == "blob") {
    origin = originOfURI(g_uri_get_path(parsed));
  } else if (scheme == "file") {
    origin = "file://";
  } else if (const char* host = g_uri_get_host(parsed); host && *host) {
    std::string lowerHost = host;
    for (char& c : lowerHost) c = g_ascii_tolower(c);
    if (lowerHost.find(':') != std::string::npos) lowerHost = "[" + lowerHost + "]";
    origin = scheme + "://" + lowerHost;
    int port = g_uri_get_port(parsed);
    int defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
    if (port > 0 && port != defaultPort) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

bool navigationAllowed(const std::string& uri, const std::string& pageOrigin) {
  if (pageOrigin.empty()) return true;
  char* scheme = g_uri_parse_scheme(uri.c_str());
  std::string lowerScheme = scheme ? scheme : "";
  g_free(scheme);
  for (char& c : lowerScheme) c = g_ascii_tolower(c);
  if (lowerScheme == "about" || lowerScheme == "data") return true;
  std::string origin = originOfURI(uri);
  return !origin.empty() && origin == pageOrigin;
}

}  // namespace zq
