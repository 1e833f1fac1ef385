/*
 * Asks a local server for one page and returns just the status code. A non-blocking socket is
 * taken through connect, send and receive, and each wait gets only what is left of one common
 * deadline, so slow steps cannot add up beyond it.
 */
#include "pageserver/http_probe.h"

#include "support/clock.h"
#include "support/socket_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zq {
namespace {

// Never negative, because poll would take that as waiting without limit; once the deadline has
// passed, 0 makes it return at once.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int probeHttpStatus(uint16_t port, const std::string& path, double timeoutSeconds) {
  auto deadline = deadlineAfter(timeoutSeconds);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  // Runs once; each `break` at this level skips to the close below with `status` still -1.
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) break;
      struct pollfd p {
        fd, POLLOUT, 0
      };
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // Writability only says the connect has ended; SO_ERROR tells whether it succeeded.
      if (err != 0) break;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, request, remainingMs(deadline))) break;
    std::string head;
    char buffer[1024];
    while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      int ready = ::poll(&p, 1, remainingMs(deadline));
      // Ends the reading only: what has arrived so far is still parsed below.
      if (ready <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    // "HTTP/1.x NNN ..."
    auto space = head.find(' ');
    if (!head.starts_with("HTTP/") || space == std::string::npos || head.size() < space + 4) break;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
      // Large enough that the remaining digits cannot bring the result back above zero: "2x0" ends
      // at -99280 and is refused by the check for 100.
      if (head[i] < '0' || head[i] > '9') code = -1000;
      code = code * 10 + (head[i] - '0');
    }
    if (code >= 100) status = code;
  } while (false);
  ::close(fd);
  return status;
}

}  // namespace zq
