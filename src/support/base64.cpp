/*
 * Converts bytes to Base64 text and back, three bytes against four symbols of six bits. Encoding
 * takes the full groups first and pads the one or two bytes left over. Decoding accepts padding
 * only in the last group; its lenient rule filters the text and then calls the strict one.
 */
#include "support/base64.h"

#include <cstdint>

namespace zq {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for anything else. "=" is -1 too, so misplaced padding is refused like a
// foreign character.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = length - i;
  if (rest == 1) {
    // One byte fills two symbols: "M" is 77, which splits into 19 and 16 and gives "TQ==".
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Input rule) {
  if (rule == Base64Input::SkipUnknown) {
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text) {
      // "=" is kept so that the strict pass still judges the padding.
      if (c == '=' || decodeChar(c) >= 0) symbols += c;
    }
    return base64Decode(symbols, Base64Input::Strict);
  }
  // Empty text passes this test and decodes to an empty string, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = decodeChar(text[i]);
    int b = decodeChar(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2];
    char c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // For "TQ==", a is 19 and b is 16, so 76 | 1 restores 77, the byte "M".
      out += static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int c = decodeChar(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 15) << 4) | (c >> 2));
      break;
    }
    int d = decodeChar(c4);
    if (d < 0) return std::nullopt;
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    out += static_cast<char>(((c & 3) << 6) | d);
  }
  return out;
}

}  // namespace zq
