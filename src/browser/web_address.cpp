/*
 * Splits addresses into decoded parts and completes typed or requested text to an HTTP(S) address.
 * normalizedURL and browserPanelURL both trim their input and share completedHTTPAddress, which
 * leaves the verdict to WebAddress::parse. Failure is nullopt, or an empty string from hostOf.
 */
#include "browser/web_address.h"

#include "capabilities/desktop/link_guard.h"
#include "support/ascii_text.h"
#include "support/url_decode.h"
#include "support/utf8.h"

#include <glib.h>

namespace zq {
namespace {

std::optional<WebAddress> completedHTTPAddress(const std::string& trimmed) {
  std::string text = trimmed;
  const std::string head = asciiLower(std::string_view(text).substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://")) text = "https://" + text;
  auto address = WebAddress::parse(text);
  if (!address || !address->isHTTP()) return std::nullopt;
  return address;
}

}  // namespace

std::optional<WebAddress> WebAddress::parse(const std::string& text) {
  // The link guard's rule for what is an address, so that every address the host accepts
  // follows one rule.
  if (!LinkGuard::parsesAsURL(text)) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  // G_URI_FLAGS_ENCODED leaves the escapes for percentDecode below. Without it they would be
  // decoded twice, turning "%2541" into "A" instead of "%41".
  if (!g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, nullptr, &path, nullptr, nullptr,
                   nullptr) ||
      !scheme) {
    g_free(scheme);
    g_free(host);
    g_free(path);
    return std::nullopt;
  }
  WebAddress address;
  address.text = text;
  address.scheme = scheme;  // GLib lower-cases it
  // A host or path that cannot be decoded keeps its escaped form, and a missing one becomes empty.
  address.host = host ? percentDecode(host, EscapedNul::Keep).value_or(host) : "";
  address.path = path ? percentDecode(path, EscapedNul::Keep).value_or(path) : "";
  g_free(scheme);
  g_free(host);
  g_free(path);
  return address;
}

std::optional<WebAddress> normalizedURL(const std::string& typed) {
  std::string trimmed = trimWhiteSpace(typed);
  if (trimmed.empty()) return std::nullopt;
  return completedHTTPAddress(trimmed);
}

std::optional<WebAddress> browserPanelURL(const std::string& requested) {
  return completedHTTPAddress(trimWhiteSpace(requested));
}

std::string hostOf(const std::string& url) {
  auto address = WebAddress::parse(url);
  return address ? address->host : std::string();
}

}  // namespace zq
