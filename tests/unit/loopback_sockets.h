// Loopback sockets for tests: free ports, listeners that hold a port (or hang every connect), and
// client connections.
#pragma once

#include "support/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace zq::testing {

// True when `port` can be bound on 127.0.0.1 now (SO_REUSEADDR, as the launcher and node bind).
inline bool loopbackPortBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A port that nothing on 127.0.0.1 uses at this moment, with the next one free as well. Taken
// below the ephemeral range (where outgoing connections of busy neighbours pile up). Each process
// starts in a block of its own, so test processes started one after another (consecutive process
// ids) do not take the same ports while none of them has bound its port yet.
inline int freeLoopbackPortPair() {
  constexpr int kFirst = 20000, kBlock = 24, kBlocks = (32000 - kFirst) / kBlock;
  static int next = kFirst + static_cast<int>(::getpid() % kBlocks) * kBlock;
  for (int tries = 0; tries < 2000; ++tries) {
    int port = next;
    next = next + 2 >= 32000 ? 20000 : next + 2;
    if (loopbackPortBindable(port) && loopbackPortBindable(port + 1)) return port;
  }
  return 0;
}

// Whether this machine has ::1 (a namespace or kernel without IPv6 has not).
inline bool loopbackIPv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A listening socket on 127.0.0.1, or on ::1 (closed with the object); fd -1 when the port is
// taken. `backlog` 0 and fillBacklog(): connections to it hang, as to a service that accepts
// nothing more.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port, bool ipv6 = false, int backlog = 16) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a listener still excludes others
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    address_ = address;
    length_ = length;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackListener() {
    for (int fd : fillers_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Connects until the accept queue is full and a further connect no longer completes.
  bool fillBacklog() {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), length_) == 0) continue;
      if (errno != EINPROGRESS) return false;
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, 200) == 0) return true;  // this one hangs
    }
    return false;
  }

  // Whether a connection made to the listener so far sent it any bytes (a request); a probe
  // that connects and closes sends none.
  bool receivedData() {
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    bool received = false;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      pollfd readable{fd, POLLIN, 0};
      char byte;
      if (::poll(&readable, 1, 100) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) received = true;
      ::close(fd);
    }
    return received;
  }

 private:
  int fd_ = -1;
  sockaddr_storage address_{};
  socklen_t length_ = 0;
  std::vector<int> fillers_;
};

// A connection to 127.0.0.1:`port`, -1 when refused. Its receives give up after
// `receiveTimeoutSeconds` (0: they wait as long as it takes), so a server that never answers fails
// the test instead of hanging it.
inline int connectTo(uint16_t port, double receiveTimeoutSeconds = 10.0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (receiveTimeoutSeconds > 0) setReceiveTimeout(fd, receiveTimeoutSeconds);
  return fd;
}

}  // namespace zq::testing
