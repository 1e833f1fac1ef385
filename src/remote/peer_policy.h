// Who may talk to the phone server: peers on this machine or on the local network only, and only
// requests addressed to an IP literal or "localhost" (a DNS name could be rebound by a web page to
// point a browser at this server).
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>

namespace zq {

// Loopback (127.0.0.0/8, ::1), the private ranges 10/8, 172.16/12, 192.168/16, link-local
// 169.254/16, shared address space 100.64/10 and their IPv6 counterparts (fe80::/10, fc00::/7).
// IPv4-mapped IPv6 addresses are judged as the IPv4 address they carry.
bool isLocalNetworkAddress(const sockaddr* address, socklen_t length);
bool isLocalNetworkPeer(int fd);

// The address alone (no port) as numeric text, IPv4-mapped IPv6 as plain IPv4: what tells one host
// from another. "" when it cannot be read.
std::string peerAddressText(const sockaddr* address, socklen_t length);

// True only when the socket's peer is exactly 127.0.0.1 (plain or IPv4-mapped): the one caller that
// may see the pairing code.
bool isLoopbackPeer(int fd);

// A Host header value that is an IPv4 literal, a bracketed IPv6 literal or "localhost" (any letter
// case), each optionally followed by ":" and a port of digits.
bool isAllowedHostHeader(std::string_view host);

}  // namespace zq
