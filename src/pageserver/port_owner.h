// Which process holds a listening loopback port: lets the serving chain prove that the server
// answering on a port is its own and not another program's.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace zq {

// The socket inode of the TCP listener that a connection to 127.0.0.1:port reaches (state LISTEN,
// bound to 127.0.0.1, ::ffff:127.0.0.1, 0.0.0.0 or ::, the exact address preferred), asked of the
// kernel's socket diagnostics, or read from /proc/net/tcp and tcp6 where those cannot be asked.
// nullopt when nothing listens there.
enum class SocketTables {
  Diagnostics,  // the kernel's socket diagnostics, falling back to /proc when they cannot be asked
  Proc,         // /proc/net/tcp and tcp6 (walks every connection: slower)
};
std::optional<unsigned long> listeningSocketInode(uint16_t port, SocketTables from = SocketTables::Diagnostics);

// The inodes of every TCP socket (IPv4 and IPv6, any state) whose local or remote port is `port`,
// each once, in ascending order.
std::vector<unsigned long> tcpSocketInodesOnPort(uint16_t port, SocketTables from = SocketTables::Diagnostics);

// True when one of the process's descriptors is the socket with that inode ("socket:[inode]" in
// /proc/<pid>/fd). False when it is not, or when the process's descriptors cannot be read.
bool processHoldsSocketInode(pid_t pid, unsigned long inode);

}  // namespace zq
