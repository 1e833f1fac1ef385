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
  bool virtualDevice = false;  // a tunnel, bridge, container link or other software device
};

// The interface that carries the default IPv4 route (lowest metric first), from the text of
// /proc/net/route; nullopt when there is none.
std::optional<std::string> defaultRouteInterface(const std::string& procNetRoute);

// Whether the sysfs tree at `sysRoot` shows the interface as a software device rather than an
// adapter: it lives under devices/virtual/net, its hardware type is not Ethernet (tunnels, PPP), or
// its kind (uevent DEVTYPE) is a bridge, tunnel or the like. Names of the usual tunnel, bridge and
// container devices count as virtual as well, for interfaces that sysfs does not show.
bool isVirtualNetDevice(const std::string& name, const std::string& sysRoot);

// A phone on the local network reaches this machine through an adapter, not through a VPN tunnel or
// a container bridge. So: among the interfaces that are up, not loopback, not virtual and carry a
// private IPv4 address (10/8, 172.16/12, 192.168/16), the default-route interface's, else the first
// one. Without such an interface: the address of the default-route interface; else the first
// private address of any interface that is up and not loopback; else "127.0.0.1".
std::string chooseLanAddress(const std::vector<InterfaceAddress>& table,
                             const std::optional<std::string>& defaultInterface);

// The system's interface table (getifaddrs), in the system's order, without virtualDevice set.
std::vector<InterfaceAddress> systemInterfaceTable();

// What lanIP() reads.
struct LanSources {
  std::vector<InterfaceAddress> interfaces;  // virtualDevice is filled in from sysRoot
  std::string procNetRoute;                  // "" when there is no routing table
  std::string sysRoot = "/sys";
};
std::string lanIP(const LanSources& sources);

// lanIP over the system's interfaces, /proc/net/route and /sys.
std::string lanIP();

}  // namespace zq
