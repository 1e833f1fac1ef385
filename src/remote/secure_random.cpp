/*
 * Draws random values from the kernel and formats them as text. The UUID and the bounded number
 * take their bytes from secureRandomBytes; the pairing code builds on the bounded number, the
 * device token on two UUIDs. The digest is separate and comes from GLib.
 */
#include "remote/secure_random.h"

#include "support/ascii_text.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zq {

void secureRandomBytes(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // The call may deliver fewer bytes than asked, so the loop moves on by what arrived and asks
    // for the rest.
    ssize_t n = ::getrandom(out, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "getrandom failed\n");
      std::abort();
    }
    out += n;
    length -= static_cast<size_t>(n);
  }
}

uint32_t secureRandomBelow(uint32_t bound) {
  // Accept only values below the largest multiple of bound, so every residue is equally likely.
  const uint64_t range = uint64_t{1} << 32;
  // For bound 1000000 the limit is 4294000000, and higher draws are repeated. When bound divides
  // 2^32 the limit is 2^32 itself, which needs the 64-bit type.
  const uint64_t limit = range - range % bound;
  for (;;) {
    uint32_t value;
    secureRandomBytes(&value, sizeof value);
    if (value < limit) return value % bound;
  }
}

std::string randomUUID() {
  unsigned char b[16];
  secureRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string randomPairCode() {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", secureRandomBelow(1000000));
  return text;
}

std::string randomDeviceToken() {
  std::string token;
  // Each UUID gives 32 digits but has 6 fixed bits, so the token carries 244 random bits, not 256.
  for (int i = 0; i < 2; ++i) {
    for (char c : asciiLower(randomUUID())) {
      if (c != '-') token += c;
    }
  }
  return token;
}

std::string sha256Hex(const std::string& bytes) {
  gchar* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = digest ? digest : "";
  g_free(digest);
  return out;
}

}  // namespace zq
