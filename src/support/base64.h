// Standard Base64 (RFC 4648, with padding, no line breaks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

std::string base64Encode(const void* data, size_t length);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Strict decoding: the standard alphabet, padded to a multiple of four, no white space. Anything
// else is nullopt.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace zq
