// Probes of TCP ports on the loopback interface: which one can still be bound on 127.0.0.1, and
// whether an address accepts connections. Each probe opens one socket and closes it at once, so
// the answer holds only for the moment of the probe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zq {

// The first of start, start + 1, ... (at least one candidate, at most `attempts`) that can be bound
// on 127.0.0.1 with SO_REUSEADDR; none when every candidate fails or the next one would pass
// 65535 (candidates never wrap).
std::optional<int> firstAvailableLoopbackPort(int start, int attempts = 8);

enum class LoopbackFamily { IPv4, IPv6 };  // 127.0.0.1 or ::1

// Whether a connection to the loopback address of `family` on `port` is accepted before
// `deadline`; a port outside 1 to 65535 is closed. A loopback connect answers at once unless the
// listener's backlog is full; such a port counts as closed when the deadline passes.
bool loopbackAddressAccepts(LoopbackFamily family, int port, std::chrono::steady_clock::time_point deadline);

// Whether a connection to the numeric address `address` ("127.0.0.1", "::1", ...) on `port` is
// accepted before `deadline`; false for text that is no address. A socket that the kernel
// connected to itself (a probe of a free port in the ephemeral range may leave from that very
// port) found no service: the port counts as closed.
bool addressAccepts(const std::string& address, int port, std::chrono::steady_clock::time_point deadline);

// The addresses that the system's resolver (GLib's, which libsoup and WebKit use) gives `host`, in
// its order, at most kMaxHostAddresses; an IP literal gives itself. `error` holds the resolver's
// description, or kHostLookupTimedOut when `deadline` passed first. Blocks the calling thread:
// never call it on the main thread.
struct HostAddresses {
  std::vector<std::string> addresses;  // numeric, IPv6 without brackets
  std::optional<std::string> error;
};
HostAddresses lookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline);
constexpr size_t kMaxHostAddresses = 16;
constexpr const char* kHostLookupTimedOut = "The host name lookup timed out.";

// 127.0.0.1 on `port`, waiting at most kPortProbeTimeoutMs.
bool loopbackPortIsOpen(int port);
constexpr int kPortProbeTimeoutMs = 1000;

}  // namespace zq
