// Percent-decoding of URL paths and query items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zq {

enum class EscapedNul {
  Keep,    // "%00" decodes to a NUL byte like any other escape
  Refuse,  // "%00" fails the decoding (a NUL would silently cut a file name short)
};

// Replaces every "%XX" (hex digits in either case) by its byte; "+" stays "+". nullopt for a "%"
// without two hex digits after it, and for "%00" when `nul` is Refuse. The result is bytes: the
// caller decides whether they must be UTF-8.
std::optional<std::string> percentDecode(std::string_view text, EscapedNul nul);

}  // namespace zq
