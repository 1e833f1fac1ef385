// Secrets for pairing: codes, device tokens and ids from the kernel's random source, and the
// digests under which tokens are stored.
#pragma once

#include <cstdint>
#include <string>

namespace zq {

// Fills the buffer from getrandom(2); aborts the process when the kernel cannot supply bytes
// (handing out predictable secrets would be worse).
void secureRandomBytes(void* buffer, size_t length);

// Uniform in [0, bound) by rejection sampling; bound > 0.
uint32_t secureRandomBelow(uint32_t bound);

// A random version-4 UUID in upper-case text form (36 characters).
std::string randomUUID();

// Six decimal digits, leading zeros kept.
std::string randomPairCode();

// 64 lower-case hexadecimal characters: two random UUIDs without hyphens.
std::string randomDeviceToken();

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(const std::string& bytes);

}  // namespace zq
