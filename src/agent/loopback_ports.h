// Probes of TCP ports on the loopback interface: which one can still be bound on 127.0.0.1, and
// whether an address accepts connections. Each probe opens one socket and closes it at once, so
// the answer holds only for the moment of the probe.
#pragma once

#include <chrono>
#include <optional>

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

// 127.0.0.1 on `port`, waiting at most kPortProbeTimeoutMs.
bool loopbackPortIsOpen(int port);
constexpr int kPortProbeTimeoutMs = 1000;

}  // namespace zq
