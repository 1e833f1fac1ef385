// UTF-8 checks and trimming shared by everything that turns bytes from files, children, requests
// or the page into text.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
// NUL is an ordinary character.
bool isValidUtf8(std::string_view bytes);

// The bytes as valid UTF-8: every ill-formed sequence becomes U+FFFD (one per maximal ill-formed
// subpart), and a surrogate pair written as two three-byte sequences (CESU-8, as JavaScript
// strings sometimes leave) becomes the character it stands for; a lone surrogate becomes U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// Drops a multi-byte character cut off at the end, so a buffer cut at a byte limit stays
// decodable. Complete text is left as it is.
void dropIncompleteUtf8Tail(std::string& bytes);

// The text without Unicode White_Space (which includes line ends, no-break and ideographic
// spaces) at either end. Trimming stops at the first byte that is not valid UTF-8.
std::string trimWhiteSpace(std::string_view utf8);

// True when the text is nothing but Unicode White_Space (or empty).
bool isBlank(std::string_view utf8);

}  // namespace zq
