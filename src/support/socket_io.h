// Socket writes that never raise SIGPIPE and never stop half-way: they loop until every byte is
// written or the peer is gone.
#pragma once

#include <cstddef>
#include <string>

namespace zq {

// True when all bytes were written. `timeoutMs` >= 0 is one deadline for the whole write, so a
// peer that reads slowly (a byte at a time) cannot hold the writer longer than a stalled one;
// -1 waits as long as the socket's own settings allow.
bool sendAll(int fd, const void* data, size_t length, int timeoutMs = -1);
inline bool sendAll(int fd, const std::string& bytes, int timeoutMs = -1) {
  return sendAll(fd, bytes.data(), bytes.size(), timeoutMs);
}

// Sets SO_RCVTIMEO (seconds, fractional allowed).
void setReceiveTimeout(int fd, double seconds);

}  // namespace zq
