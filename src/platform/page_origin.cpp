/*
 * Decides by text alone which addresses belong to the page. originOfURI() reduces an address to
 * scheme, host and port; as file addresses all reduce to one origin, fileURIInsideFolder() adds
 * the folder bound for them. navigationAllowed() and bridgeSenderAllowed() combine the two, but
 * differ while the page origin is empty: the first lets everything pass, the second nothing.
 */
#include "platform/page_origin.h"

#include "support/ascii_text.h"
#include "support/file_ops.h"
#include "support/url_decode.h"

#include <glib.h>

#include <string_view>
#include <vector>

namespace zq {
namespace {

constexpr const char* kFileOrigin = "file://";

std::string lowerScheme(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  std::string lower = asciiLower(scheme ? scheme : "");
  g_free(scheme);
  return lower;
}

// The '/'-separated segments of an absolute path, or false for a relative path or one holding
// "." or ".." segments. Empty segments ("//") carry no meaning and are dropped.
bool absoluteSegments(std::string_view path, std::vector<std::string_view>& out) {
  if (path.empty() || path.front() != '/') return false;
  for (std::string_view segment : fileops::pathSegments(path.substr(1))) {
    if (segment == "." || segment == "..") return false;
    if (!segment.empty()) out.push_back(segment);
  }
  return true;
}

}  // namespace

std::string originOfURI(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "";
  std::string origin;
  std::string scheme = g_uri_get_scheme(parsed);  // GLib gives it in lower case
  if (scheme == "blob") {
    // A blob address carries its maker's address as its path, so the origin comes from a second
    // pass over that.
    origin = originOfURI(g_uri_get_path(parsed));
  } else if (scheme == "file") {
    origin = kFileOrigin;
  } else if (const char* host = g_uri_get_host(parsed); host && *host) {
    std::string lowerHost = asciiLower(host);
    // GLib returns an IPv6 host without brackets; they go back to keep its colons apart from the
    // port's.
    if (lowerHost.find(':') != std::string::npos) lowerHost = "[" + lowerHost + "]";
    origin = scheme + "://" + lowerHost;
    int port = g_uri_get_port(parsed);
    // Port 443 on https is dropped and 8443 kept, so spelling out the default port does not change
    // the origin.
    int defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
    if (port > 0 && port != defaultPort) origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

bool fileURIInsideFolder(const std::string& uri, const std::string& folder) {
  if (lowerScheme(uri) != "file") return false;
  // Parsed with the path left escaped, so an escaped slash cannot pass for a separator.
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  bool local = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
  std::string escapedPath = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (!local || escapedPath.find("%2F") != std::string::npos || escapedPath.find("%2f") != std::string::npos) {
    return false;
  }
  // Decoding comes before the split, so a segment written %2e%2e is seen as ".." and refused.
  auto path = percentDecode(escapedPath, EscapedNul::Refuse);
  std::vector<std::string_view> inner, base;
  if (!path || !absoluteSegments(*path, inner) || !absoluteSegments(folder, base)) return false;
  // Whole segments are compared: for /srv/app, /srv/app/a.html passes with 3 against 2,
  // /srv/application/a.html fails at the second, and the folder itself is refused.
  if (inner.size() <= base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (inner[i] != base[i]) return false;
  }
  return true;
}

bool navigationAllowed(const std::string& uri, const std::string& pageOrigin, const std::string& fileFolder) {
  if (pageOrigin.empty()) return true;
  std::string scheme = lowerScheme(uri);
  // Their usual forms have no host, so originOfURI() would give "" and the test below would refuse
  // them.
  if (scheme == "about" || scheme == "data") return true;
  std::string origin = originOfURI(uri);
  if (origin.empty() || origin != pageOrigin) return false;
  if (origin != kFileOrigin) return true;
  // A blob made by a file page has the file origin too, but its address is no file path to check
  // against the folder, so it is refused.
  return scheme == "file" && fileURIInsideFolder(uri, fileFolder);
}

bool bridgeSenderAllowed(const std::string& senderOrigin, const std::string& documentURL, const std::string& pageOrigin,
                         const std::string& fileFolder) {
  if (pageOrigin.empty() || senderOrigin != pageOrigin) return false;
  return pageOrigin != kFileOrigin || fileURIInsideFolder(documentURL, fileFolder);
}

}  // namespace zq
