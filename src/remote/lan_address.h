// The address a phone on the local network reaches this machine at.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zq {

struct InterfaceAddress {
  std::string name;                 // e.g. "wlp2s0"
  std::optional<std::string> ipv4;  // dotted decimal; absent for other families
  bool up = false;
  bool loopback = false;
};

// The interface that carries the default IPv4 route (lowest metric first), from the text of
// /proc/net/route; nullopt when there is none.
std::optional<std::string> defaultRouteInterface(const std::string& procNetRoute);

// The IPv4 address of the default-route interface; else the first private IPv4 address (10/8,
// 172.16/12, 192.168/16) of an interface that is up and not loopback; else "127.0.0.1".
std::string chooseLanAddress(const std::vector<InterfaceAddress>& table,
                             const std::optional<std::string>& defaultInterface);

// The system's interface table (getifaddrs), in the system's order.
std::vector<InterfaceAddress> systemInterfaceTable();

// chooseLanAddress over the system's table and /proc/net/route.
std::string lanIP();

}  // namespace zq
