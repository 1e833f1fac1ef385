// Addresses of the in-app browser and the web panels: what parses as an address, its parts, and
// how a typed address is completed ("example.org" becomes "https://example.org").
#pragma once

#include <optional>
#include <string>

namespace zq {

struct WebAddress {
  std::string text;    // the address exactly as parsed: what the browser loads and reports
  std::string scheme;  // lower-cased
  std::string host;    // "" when the address has none; IPv6 without brackets
  std::string path;    // percent-decoded; "" when the address has none

  // An absolute address with a scheme; nullopt for text that does not parse.
  static std::optional<WebAddress> parse(const std::string& text);
  bool isHTTP() const { return scheme == "http" || scheme == "https"; }
};

// The browser's address field: white space trimmed (empty text gives none), "https://" put in
// front unless the text starts with "http://" or "https://" in any letter case, and only http and
// https addresses accepted.
std::optional<WebAddress> normalizedURL(const std::string& typed);

// The same rule for an address that the page asks the browser to open, except that a blank text
// is not refused before parsing (it becomes "https://").
std::optional<WebAddress> browserPanelURL(const std::string& requested);

// The host of an address, "" when it has none or does not parse.
std::string hostOf(const std::string& url);

}  // namespace zq
