// The bytes a "data:" address carries (RFC 2397): "data:[<media type>][;base64],<data>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zq {

// The decoded bytes of `url` (which begins "data:"; a fragment is ignored). The data is
// percent-decoded, then, when the media type part ends ";base64", read as Base64 with blanks
// skipped and the padding optional. nullopt without a comma or when the data cannot be decoded.
std::optional<std::string> decodeDataURL(std::string_view url);

}  // namespace zq
