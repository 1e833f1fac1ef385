#include "agent/loopback_ports.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zq {
namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopbackAddress(port);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

std::optional<int> firstAvailableLoopbackPort(int start, int attempts) {
  for (int offset = 0; offset < std::max(1, attempts); ++offset) {
    long long candidate = static_cast<long long>(start) + offset;
    if (candidate > 65535) return std::nullopt;
    // Port 0 would bind to any free port; it is never a candidate of its own.
    if (candidate < 1) continue;
    if (canBind(static_cast<int>(candidate))) return static_cast<int>(candidate);
  }
  return std::nullopt;
}

bool loopbackAddressAccepts(LoopbackFamily family, int port, std::chrono::steady_clock::time_point deadline) {
  if (port < 1 || port > 65535) return false;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == LoopbackFamily::IPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    *v4 = loopbackAddress(port);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    open = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

bool loopbackPortIsOpen(int port) {
  return loopbackAddressAccepts(LoopbackFamily::IPv4, port,
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(kPortProbeTimeoutMs));
}

}  // namespace zq
