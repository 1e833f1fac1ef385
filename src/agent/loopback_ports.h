// Probes of TCP ports on 127.0.0.1: which one can still be bound, and whether one accepts
// connections. Each probe opens one socket and closes it at once, so the answer holds only for the
// moment of the probe.
#pragma once

#include <optional>

namespace zq {

// The first of start, start + 1, ... (at least one candidate, at most `attempts`) that can be bound
// on 127.0.0.1 with SO_REUSEADDR; none when every candidate fails or the next one would pass
// 65535 (candidates never wrap).
std::optional<int> firstAvailableLoopbackPort(int start, int attempts = 8);

// Whether a connection to 127.0.0.1 on `port` is accepted; a port outside 1 to 65535 is closed.
// A loopback connect answers at once unless the listener's backlog is full; such a port counts as
// closed after kPortProbeTimeoutMs, so the caller's thread is never held longer.
bool loopbackPortIsOpen(int port);
constexpr int kPortProbeTimeoutMs = 1000;

}  // namespace zq
