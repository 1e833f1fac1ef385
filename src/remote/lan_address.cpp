/*
 * Finds the address to offer to a phone by combining three views of the machine: the interface
 * table, the kernel's routing table and sysfs. lanIP() gathers the live data, and lanIP(sources)
 * marks the virtual devices, finds the default-route interface and hands both to chooseLanAddress.
 * The marking has to come before the choice, which relies on virtualDevice to pass over tunnels
 * and bridges.
 */
#include "remote/lan_address.h"

#include "support/atomic_file.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zq {
namespace {

bool isPrivateIPv4(const std::string& text) {
  in_addr address;
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  uint32_t a = ntohl(address.s_addr);
  return (a & 0xFF000000u) == 0x0A000000u || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u;
}

}  // namespace

std::optional<std::string> defaultRouteInterface(const std::string& procNetRoute) {
  std::istringstream lines(procNetRoute);
  std::string line;
  std::getline(lines, line);  // column titles
  std::optional<std::string> best;
  long bestMetric = LONG_MAX;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    if (destination != "00000000" || mask != "00000000") continue;
    // Flags are hexadecimal, the metric below is decimal.
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    if (!(flagBits & RTF_UP)) continue;
    long metricValue = std::strtol(metric.c_str(), nullptr, 10);
    // On equal metrics the earlier row stays. Rows for eth0 with 100 and wlan0 with 600 give eth0
    // in either order.
    if (!best || metricValue < bestMetric) {
      best = iface;
      bestMetric = metricValue;
    }
  }
  return best;
}

// Runs from the cheapest test to the most detailed, and the first hit decides. An interface that
// no test recognises, including one sysfs does not show, counts as an adapter.
bool isVirtualNetDevice(const std::string& name, const std::string& sysRoot) {
  static const char* const kVirtualNamePrefixes[] = {"lo",  "tun",   "tap",   "wg",      "docker", "veth",
                                                     "br-", "virbr", "vmnet", "vboxnet", "zt",     "tailscale",
                                                     "ppp", "lxcbr", "lxdbr", "cni",     "flannel"};
  // An alias label ("eth0:1") belongs to its device.
  const std::string device = name.substr(0, name.find(':'));
  // The name becomes part of a path below, so one that would lead to another directory is never
  // looked up and counts as virtual.
  if (device.empty() || device.find('/') != std::string::npos || device == "." || device == "..") return true;
  for (const char* prefix : kVirtualNamePrefixes) {
    if (device.starts_with(prefix)) return true;
  }
  std::error_code error;
  // The error code overload does not throw; a failed lookup reads as absent and the next tests
  // decide.
  if (std::filesystem::exists(sysRoot + "/devices/virtual/net/" + device, error)) return true;
  const std::string entry = sysRoot + "/class/net/" + device;
  std::string type;
  // An Ethernet or Wi-Fi adapter reports 1 here, a tun device 65534. An unreadable type decides
  // nothing.
  if (readWholeFile(entry + "/type", type) && std::strtol(type.c_str(), nullptr, 10) != ARPHRD_ETHER) return true;
  std::string uevent;
  if (readWholeFile(entry + "/uevent", uevent)) {
    static const char* const kVirtualKinds[] = {"bridge",  "wireguard", "tun",  "tap",  "veth",   "vxlan",
                                                "macvlan", "ipvlan",    "bond", "vlan", "geneve", "ppp"};
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("DEVTYPE=")) continue;
      // Skips the eight characters of "DEVTYPE=". "DEVTYPE=wlan" leaves "wlan", which is not in
      // the list, so a Wi-Fi adapter passes.
      std::string kind = line.substr(8);
      for (const char* virtualKind : kVirtualKinds) {
        if (kind == virtualKind) return true;
      }
    }
  }
  return false;
}

std::string chooseLanAddress(const std::vector<InterfaceAddress>& table,
                             const std::optional<std::string>& defaultInterface) {
  const InterfaceAddress* firstAdapter = nullptr;
  for (const auto& entry : table) {
    if (!entry.up || entry.loopback || entry.virtualDevice || !entry.ipv4 || !isPrivateIPv4(*entry.ipv4)) continue;
    if (defaultInterface && entry.name == *defaultInterface) return *entry.ipv4;
    if (!firstAdapter) firstAdapter = &entry;
  }
  if (firstAdapter) return *firstAdapter->ipv4;
  if (defaultInterface) {
    for (const auto& entry : table) {
      // Neither a private address nor the up flag is asked for here, so a machine with only a
      // public address on its default route still gets that address.
      if (entry.name == *defaultInterface && entry.ipv4 && !entry.loopback) return *entry.ipv4;
    }
  }
  for (const auto& entry : table) {
    if (entry.up && !entry.loopback && entry.ipv4 && isPrivateIPv4(*entry.ipv4)) return *entry.ipv4;
  }
  return "127.0.0.1";
}

std::vector<InterfaceAddress> systemInterfaceTable() {
  std::vector<InterfaceAddress> table;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return table;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress row;
    row.name = entry->ifa_name ? entry->ifa_name : "";
    row.up = (entry->ifa_flags & IFF_UP) != 0;
    row.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // getifaddrs gives one entry per address, so a device may fill several rows, and ifa_addr may
    // be null. Rows without an IPv4 address are kept but can't be chosen.
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
      char host[NI_MAXHOST];
      if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        row.ipv4 = host;
      }
    }
    table.push_back(std::move(row));
  }
  ::freeifaddrs(list);
  return table;
}

std::string lanIP(const LanSources& sources) {
  std::vector<InterfaceAddress> table = sources.interfaces;
  // Loopback is tested first, which spares those entries the sysfs reads.
  for (auto& entry : table) entry.virtualDevice = entry.loopback || isVirtualNetDevice(entry.name, sources.sysRoot);
  return chooseLanAddress(table, defaultRouteInterface(sources.procNetRoute));
}

std::string lanIP() {
  LanSources sources;
  sources.interfaces = systemInterfaceTable();
  if (!readWholeFile("/proc/net/route", sources.procNetRoute)) sources.procNetRoute.clear();
  return lanIP(sources);
}

}  // namespace zq
