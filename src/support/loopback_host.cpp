/*
 * Judges a host by its text alone, without a lookup: first as a localhost name, then as an IPv4
 * literal, then as an IPv6 one, once brackets are taken off.
 */
#include "support/loopback_host.h"

#include "support/ascii_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace zq {

bool isLocalhostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string lower = asciiLower(host);
  return lower == "localhost" || lower.ends_with(".localhost");
}

bool isLoopbackHost(std::string_view host) {
  if (isLocalhostName(host)) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string literal(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace zq
