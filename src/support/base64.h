// Standard Base64 (RFC 4648, with padding, no line breaks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

std::string base64Encode(const void* data, size_t length);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(bytes.data(), bytes.size()); }

enum class Base64Input {
  // Only the standard alphabet, padded to a multiple of four, no white space.
  Strict,
  // Every character outside the alphabet and "=" (line breaks, blanks, stray marks) is skipped
  // first; what remains must then be strict Base64.
  SkipUnknown,
};

// nullopt when the text is not Base64 under the chosen rule.
std::optional<std::string> base64Decode(std::string_view text, Base64Input rule = Base64Input::Strict);

}  // namespace zq
