/*
 * Checks, repairs and trims UTF-8 held as plain bytes. The validity check is a hand-written scan
 * of lead and continuation bytes; repair copies text that passes it and otherwise rebuilds it
 * piece by piece, joining encoded surrogate pairs before ICU's macros see them as errors. Trimming
 * moves inwards from both ends by whole characters, and the blank test is built on it.
 */
#include "support/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace zq {

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    // Only the second byte can need a narrower range than 80..BF. E0 80 80 fails here because 80
    // is below A0, and ED A0 80 because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {     // C0 and C1 would only start overlong forms
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Comes before the reads below, which would otherwise run past the end; `i` is below `n`, so
    // the subtraction cannot wrap.
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// A surrogate encoded like a character (ED A0..BF 80..BF); its code unit, or 0 when the bytes at
// `i` are something else.
uint32_t encodedSurrogateAt(const uint8_t* s, size_t n, size_t i) {
  if (n - i < 3 || s[i] != 0xED || s[i + 1] < 0xA0 || s[i + 1] > 0xBF || (s[i + 2] & 0xC0) != 0x80) return 0;
  // ED A0 80 gives D000 | 20 << 6 | 0 = D800, the first high surrogate.
  return 0xD000u | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
}

void appendUtf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  // The macro checks nothing, so callers must pass a valid code point; here that is U+FFFD or a
  // joined pair.
  U8_APPEND_UNSAFE(buffer, length, c);
  out.append(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string sanitizeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n + 8);
  size_t i = 0;
  while (i < n) {
    if (uint32_t unit = encodedSurrogateAt(s, n, i)) {
      // A match at `i` proves three bytes are there, so i + 3 is at most `n` and the length test
      // in the callee cannot wrap.
      uint32_t low = unit < 0xDC00 ? encodedSurrogateAt(s, n, i + 3) : 0;
      if (low >= 0xDC00) {
        // D83D with DE00 gives 10000 + (3D << 10) + 200 = 1F600.
        appendUtf8(out, static_cast<UChar32>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        i += 6;
      } else {
        appendUtf8(out, 0xFFFD);
        i += 3;
      }
      continue;
    }
    // ICU steps over one character, or one maximal ill-formed subpart, at a time.
    int32_t next = 0;
    UChar32 c;
    // The window of at most four bytes holds any character and keeps the length within int32_t,
    // however long the text is.
    U8_NEXT(s + i, next, static_cast<int32_t>(std::min<size_t>(n - i, U8_MAX_LENGTH)), c);
    if (c < 0) appendUtf8(out, 0xFFFD);
    else out.append(bytes.substr(i, static_cast<size_t>(next)));
    i += static_cast<size_t>(next);
  }
  return out;
}

void dropIncompleteUtf8Tail(std::string& bytes) {
  size_t n = bytes.size();
  // Find the lead byte of the last character, at most three continuation bytes back.
  size_t back = 0;
  while (back < 3 && back < n && (static_cast<unsigned char>(bytes[n - 1 - back]) & 0xC0) == 0x80) ++back;
  // Empty, or continuation bytes only: there is no lead byte to judge by.
  if (back == n) return;
  unsigned char lead = static_cast<unsigned char>(bytes[n - 1 - back]);
  size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For "a" E2 82, `back` is 1 and `expected` 3; two bytes are present, so the text is cut to "a".
  // A stray continuation byte in the lead's place is left alone.
  if (lead >= 0xC0 && back + 1 < expected) bytes.resize(n - 1 - back);
}

std::string trimWhiteSpace(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // `begin` bounds the step back, so it never enters what the first loop trimmed.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// Ill-formed bytes stop the trimming and remain, so such text is not blank.
bool isBlank(std::string_view utf8) { return trimWhiteSpace(utf8).empty(); }

}  // namespace zq
