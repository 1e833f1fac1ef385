// Fuzzes web-address handling: parsing, the address field's and the panels' completion, the host
// of an address, and the token clean-up of agent-service addresses (also through the sign-in entry
// without a cookie service, whose completion must run exactly once and never hand the token back).
#include "agent/zav_browser_url.h"
#include "browser/web_address.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto address = zq::WebAddress::parse(text)) {
    if (address->text != text || address->scheme.empty()) std::abort();
    for (char c : address->scheme) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (zq::hostOf(text) != address->host) std::abort();
  }
  for (const auto& completed : {zq::normalizedURL(text), zq::browserPanelURL(text)}) {
    if (completed && !completed->isHTTP()) std::abort();
  }

  auto clean = zq::cleanZAVAuthenticatedURL(text);
  if (clean) {
    if (clean->size() > text.size()) std::abort();
    auto again = zq::cleanZAVAuthenticatedURL(*clean);
    if (!again || *again != *clean) std::abort();  // nothing named "token" is left
  }

  int completions = 0;
  zq::ZavBrowserSignIn signIn(nullptr, [](const std::string&) {});
  signIn.prepareZAVBrowserURL(text, [&](zq::PreparedBrowserURL prepared) {
    ++completions;
    if (prepared.url.has_value() == prepared.error.has_value()) std::abort();
    // Without a cookie service an address is only handed back when it carried no token to use.
    if (prepared.url && *prepared.url != text) std::abort();
  });
  if (completions != 1) std::abort();
  return 0;
}
