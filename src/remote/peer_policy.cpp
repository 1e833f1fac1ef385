/*
 * Decides from socket addresses and Host header text whether a connection belongs to the local
 * network. The functions taking a descriptor fetch the peer's address with peerAddress and answer
 * false when that fails. IPv4 addresses wrapped in IPv6, as a dual-stack socket reports them, are
 * unwrapped by mappedIPv4 first, so a peer is judged and printed alike on either kind of socket.
 */
#include "remote/peer_policy.h"

#include "support/ascii_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zq {
namespace {

bool isLocalIPv4(uint32_t hostOrder) {
  auto in = [hostOrder](uint32_t network, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (hostOrder & mask) == network;
  };
  return in(0x7F000000, 8)       // 127.0.0.0/8
         || in(0x0A000000, 8)    // 10.0.0.0/8
         || in(0xAC100000, 12)   // 172.16.0.0/12
         || in(0xC0A80000, 16)   // 192.168.0.0/16
         || in(0xA9FE0000, 16)   // 169.254.0.0/16
         || in(0x64400000, 10);  // 100.64.0.0/10
}

bool mappedIPv4(const in6_addr& address, uint32_t& hostOrder) {
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  uint32_t raw;
  std::memcpy(&raw, address.s6_addr + 12, 4);
  hostOrder = ntohl(raw);
  return true;
}

bool peerAddress(int fd, sockaddr_storage& storage, socklen_t& length) {
  // getpeername reads this as the room available and overwrites it with the address's real size,
  // so it must be set before each call.
  length = sizeof storage;
  std::memset(&storage, 0, sizeof storage);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
}

}  // namespace

bool isLocalNetworkAddress(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  // The length is checked before the copy, so a truncated address is never read past its end; it
  // falls through to false.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return isLocalIPv4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    uint32_t v4 = 0;
    if (mappedIPv4(v6.sin6_addr, v4)) return isLocalIPv4(v4);
    const uint8_t* b = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
    // The prefix ends inside the second byte, so only its top two bits count: fe80 to febf match,
    // fec0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    return false;
  }
  return false;
}

// Gives "" for a null, truncated or other-family address. A mapped address is printed in dotted
// form, without the ::ffff: prefix.
std::string peerAddressText(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!address) return "";
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) ? text : "";
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    uint32_t mapped = 0;
    if (mappedIPv4(v6.sin6_addr, mapped)) {
      in_addr v4{htonl(mapped)};
      return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    }
    return ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) ? text : "";
  }
  return "";
}

bool isLocalNetworkPeer(int fd) {
  sockaddr_storage storage;
  socklen_t length;
  if (!peerAddress(fd, storage, length)) return false;
  return isLocalNetworkAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

bool isLoopbackPeer(int fd) {
  sockaddr_storage storage;
  socklen_t length;
  if (!peerAddress(fd, storage, length)) return false;
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return ntohl(v4->sin_addr.s_addr) == 0x7F000001;
  }
  if (storage.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    uint32_t v4 = 0;
    return mappedIPv4(v6->sin6_addr, v4) && v4 == 0x7F000001;
  }
  return false;
}

bool isAllowedHostHeader(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    in6_addr v6;
    if (::inet_pton(AF_INET6, std::string(name).c_str(), &v6) != 1) return false;
  } else {
    // An IPv6 address without brackets is cut at its first colon, and what is left is no IPv4
    // address, so it is refused.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    const std::string lowered = asciiLower(name);
    in_addr v4;
    if (lowered != "localhost" && ::inet_pton(AF_INET, lowered.c_str(), &v4) != 1) return false;
  }
  // An absent port is empty here and passes both checks; a colon with nothing after it was refused
  // above.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace zq
