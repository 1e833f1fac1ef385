// Host names and addresses that lead to this machine's loopback interface. The system's resolver
// (GLib's, which libsoup and WebKit use) answers "localhost" and every name under it with ::1
// and 127.0.0.1 without asking DNS, in any letter case and with or without a final dot.
#pragma once

#include <string_view>

namespace zq {

// "localhost" or a name under it ("sub.localhost"), in any letter case, with or without one
// final dot.
bool isLocalhostName(std::string_view host);

// A localhost name, an IPv4 literal in 127.0.0.0/8, or the IPv6 literal ::1 or an IPv4-mapped
// 127.x address (brackets allowed around IPv6).
bool isLoopbackHost(std::string_view host);

}  // namespace zq
