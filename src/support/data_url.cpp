/*
 * Turns a "data:" address into bytes: the fragment is cut, the rest is split at the first comma
 * and percent-decoded, and data marked as Base64 is then repacked and decoded.
 */
#include "support/data_url.h"

#include "support/ascii_text.h"
#include "support/base64.h"
#include "support/url_decode.h"

#include <cctype>

namespace zq {
namespace {

bool endsWithBase64Marker(std::string_view meta) {
  constexpr std::string_view marker = ";base64";
  while (!meta.empty() && (meta.back() == ' ' || meta.back() == '\t')) meta.remove_suffix(1);
  return meta.size() >= marker.size() && asciiLower(meta.substr(meta.size() - marker.size())) == marker;
}

}  // namespace

std::optional<std::string> decodeDataURL(std::string_view url) {
  // Cut before the escapes are undone, so a "%23" in the data survives as "#".
  url = url.substr(0, url.find('#'));
  size_t colon = url.find(':');
  size_t comma = url.find(',');
  if (colon == std::string_view::npos || comma == std::string_view::npos || comma < colon) return std::nullopt;
  auto data = percentDecode(url.substr(comma + 1), EscapedNul::Keep);
  if (!data || !endsWithBase64Marker(url.substr(colon + 1, comma - colon - 1))) return data;
  // Addresses wrap Base64 with blanks and drop its padding; the decoder wants neither.
  std::string packed;
  packed.reserve(data->size() + 2);
  for (char c : *data) {
    if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
  }
  // A single leftover symbol carries six bits, less than a byte, so no padding could complete it.
  if (packed.size() % 4 == 1) return std::nullopt;
  while (packed.size() % 4 != 0) packed += '=';
  return base64Decode(packed);
}

}  // namespace zq
