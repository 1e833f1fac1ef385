/*
 * Writes whole buffers to a socket, under one deadline if asked, and sets a socket's receive
 * timeout.
 */
#include "support/socket_io.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace zq {

bool sendAll(int fd, const void* data, size_t length, int timeoutMs) {
  const char* bytes = static_cast<const char*>(data);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (length > 0) {
    // With a deadline the send itself must not block: a full buffer then shows up as EAGAIN, and
    // the waiting is left to poll(), which can be bounded.
    int flags = MSG_NOSIGNAL | (timeoutMs >= 0 ? MSG_DONTWAIT : 0);
    ssize_t n = ::send(fd, bytes, length, flags);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Time left is cut to whole milliseconds, so less than one counts as none; with timeoutMs 0
      // the first full buffer ends the write.
      if (left.count() <= 0) return false;
      struct pollfd p {
        fd, POLLOUT, 0
      };
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0 && (p.revents & POLLOUT)) continue;
      if (ready < 0 && errno == EINTR) continue;
      return false;
    }
    return false;
  }
  return true;
}

void setReceiveTimeout(int fd, double seconds) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(seconds);
  // The fraction in microseconds: 2.5 gives 2 s and 500000. Zero in both fields means no timeout.
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace zq
