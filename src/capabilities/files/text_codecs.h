// Text checks and the Base64 form used by the file actions.
#pragma once

#include <optional>
#include <string>

namespace zq::filetext {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool isValidUtf8(const std::string& bytes);

// True when the text is empty after removing white space and line ends (Unicode White_Space,
// which includes no-break and ideographic spaces) at both ends.
bool isBlank(const std::string& utf8);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encodeBase64(const std::string& bytes);

// Decodes Base64, ignoring every character outside the alphabet and "=" (line breaks, blanks).
// What remains must be whole groups of four with padding only at the end; nullopt otherwise.
std::optional<std::string> decodeBase64IgnoringUnknown(const std::string& text);

}  // namespace zq::filetext
