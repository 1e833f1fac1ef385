// Fuzzes the bridge message as the page posts it: "origin\ndocument address\nJSON body" (a text
// without two line breaks is all body). The sender check passes only the page's own origin; the
// body goes through parseJson with its lone-surrogate rewrite and its depth check: whatever the
// bytes, an accepted value nests no deeper than the limit, holds only valid UTF-8 and serialises
// back to text that parses to the same value.
#include "platform/page_origin.h"
#include "support/json.h"
#include "support/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Depth as parseJson counts it: a scalar is 0, each array or object adds one.
int depthOf(const zq::Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) {
    int d = depthOf(child);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

void checkStrings(const zq::Json& value) {
  if (value.is_string()) {
    if (!zq::isValidUtf8(value.get_ref<const std::string&>())) std::abort();
  } else if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      if (!zq::isValidUtf8(key)) std::abort();
      checkStrings(child);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) checkStrings(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a depth limit, so the limit itself is tested as well as the default.
  const int limit = data[0] < 16 ? 1 + data[0] : zq::kMaxJsonDepth;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t originEnd = text.find('\n');
  const size_t addressEnd = originEnd == std::string::npos ? originEnd : text.find('\n', originEnd + 1);
  if (addressEnd != std::string::npos) {
    const std::string origin = text.substr(0, originEnd);
    const std::string address = text.substr(originEnd + 1, addressEnd - originEnd - 1);
    for (const char* page : {"http://127.0.0.1:8765", "file://"}) {
      if (zq::bridgeSenderAllowed(origin, address, page, "/opt/zq/res") && origin != page) std::abort();
    }
    text.erase(0, addressEnd + 1);
  }
  std::optional<zq::Json> parsed;
  try {
    parsed = zq::parseJson(text, limit);
  } catch (...) {
    std::abort();  // text from the page must never throw out of the parser
  }
  if (!parsed) return 0;
  if (depthOf(*parsed) > limit) std::abort();
  checkStrings(*parsed);
  auto compact = zq::toCompactJson(*parsed);
  if (!compact) return 0;  // NaN or infinity: parseJson never yields them, but the rule allows it
  auto again = zq::parseJson(*compact, limit);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
