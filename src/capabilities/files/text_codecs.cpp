/*
 * Tests bytes for strict UTF-8 or for nothing but white space, and converts bytes to and from
 * Base64. The functions keep no state between calls, and both Base64 directions work from one
 * alphabet: the decoder's table is computed from it at compile time, so the two cannot disagree.
 * Bad input is reported through the return value, false or nullopt, without partial output.
 */
#include "capabilities/files/text_codecs.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace zq::filetext {

bool isValidUtf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, so two-byte sequences need no range check later.
    // They fall through to the rejection below, as do stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to `length` - 1 bytes past the lead.
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 AF yields 0x2F, which is overlong, and ED
    // A0 80 yields the surrogate 0xD800.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool isBlank(const std::string& utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances `i` itself and sets `c` negative for an ill-formed sequence, so malformed text is
    // not blank.
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  // "=" keeps -1 like any other foreign character, which is why the decoder tests for it
  // separately.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

}  // namespace

std::string encodeBase64(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = s[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64IgnoringUnknown(const std::string& text) {
  static constexpr auto table = decodeTable();
  std::string symbols;
  symbols.reserve(text.size());
  for (unsigned char c : text) {
    if (table[c] >= 0 || c == '=') symbols += static_cast<char>(c);
  }
  if (symbols.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < symbols.size() && symbols[symbols.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  size_t dataSymbols = symbols.size() - padding;
  // Without any "=" `find` returns npos, which is never below `dataSymbols`.
  if (symbols.find('=') < dataSymbols) return std::nullopt;  // padding in the middle
  std::string out;
  out.reserve(dataSymbols / 4 * 3 + 2);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < dataSymbols; ++i) {
    // Old bits run off the top harmlessly, as at most 6 unread ones remain. "TQ==" gives 12 bits:
    // one byte "M", and the last 4 are dropped.
    buffer = (buffer << 6) | static_cast<uint32_t>(table[static_cast<unsigned char>(symbols[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace zq::filetext
