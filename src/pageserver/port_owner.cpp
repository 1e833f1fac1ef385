#include "pageserver/port_owner.h"

#include "support/atomic_file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zq {
namespace {

// One TCP socket of this network namespace.
struct TcpSocket {
  int family = AF_INET;
  unsigned char localAddress[16] = {};  // network byte order; IPv4 in the first four bytes
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  int state = 0;  // TCP_ESTABLISHED ... TCP_CLOSING
  unsigned long inode = 0;
};

// Lower is a better match for a connection to 127.0.0.1: the kernel prefers a listener bound to
// the exact address over a wildcard one. -1: such a connection never reaches that listener.
int addressRank(const TcpSocket& socket) {
  static const unsigned char loopback[4] = {127, 0, 0, 1};
  static const unsigned char zero[16] = {};
  static const unsigned char mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  if (socket.family == AF_INET) {
    if (std::memcmp(socket.localAddress, loopback, 4) == 0) return 0;
    if (std::memcmp(socket.localAddress, zero, 4) == 0) return 2;
    return -1;
  }
  if (std::memcmp(socket.localAddress, mappedLoopback, 16) == 0) return 1;
  if (std::memcmp(socket.localAddress, zero, 16) == 0) return 3;
  return -1;
}

// The sockets in `states` (a bit per TCP state) from the kernel's socket diagnostics; false when
// those cannot be asked (then the caller reads /proc instead). Unlike the /proc tables, a dump of
// listeners alone never walks the table of established connections.
template <typename Visit>
bool dumpWithSocketDiag(int family, uint32_t states, Visit visit) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<struct sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return false;
  }
  alignas(struct nlmsghdr) char buffer[32768];
  bool complete = false;
  bool failed = false;
  while (!complete && !failed) {
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    int left = static_cast<int>(received);
    for (auto* header = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        complete = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        failed = true;
        break;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* found = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(header));
      TcpSocket socket;
      socket.family = found->idiag_family;
      std::memcpy(socket.localAddress, found->id.idiag_src, sizeof socket.localAddress);
      socket.localPort = ntohs(found->id.idiag_sport);
      socket.remotePort = ntohs(found->id.idiag_dport);
      socket.state = found->idiag_state;
      socket.inode = found->idiag_inode;
      if (socket.inode != 0) visit(socket);
    }
  }
  ::close(fd);
  return complete;
}

// The same from a /proc/net table (sockets in TIME_WAIT have no inode and are left out).
template <typename Visit>
void readProcTable(const char* tablePath, int family, uint32_t states, Visit visit) {
  std::string content;
  if (!readWholeFile(tablePath, content)) return;
  std::istringstream table(content);
  std::string line;
  std::getline(table, line);  // column titles
  auto endpoint = [](const std::string& text, unsigned char* address, uint16_t& port) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon % 8 != 0 || colon > 32) return false;
    // The kernel prints each 32-bit word of an address as the hexadecimal of its in-memory value.
    for (size_t word = 0; word < colon / 8; ++word) {
      uint32_t value = static_cast<uint32_t>(std::strtoul(text.substr(word * 8, 8).c_str(), nullptr, 16));
      std::memcpy(address + word * 4, &value, 4);
    }
    port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    return true;
  };
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    TcpSocket socket;
    socket.family = family;
    unsigned char remoteAddress[16];
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          socket.inode) ||
        socket.inode == 0 || !endpoint(local, socket.localAddress, socket.localPort) ||
        !endpoint(remote, remoteAddress, socket.remotePort)) {
      continue;
    }
    socket.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
    if (socket.state > 0 && socket.state < 32 && (states & (1u << socket.state))) visit(socket);
  }
}

template <typename Visit>
void forEachTcpSocket(SocketTables from, uint32_t states, Visit visit) {
  const std::pair<int, const char*> tables[] = {{AF_INET, "/proc/net/tcp"}, {AF_INET6, "/proc/net/tcp6"}};
  for (const auto& [family, table] : tables) {
    std::vector<TcpSocket> found;
    if (from == SocketTables::Diagnostics &&
        dumpWithSocketDiag(family, states, [&](const TcpSocket& s) { found.push_back(s); })) {
      for (const TcpSocket& s : found) visit(s);
    } else {
      readProcTable(table, family, states, visit);
    }
  }
}

}  // namespace

std::optional<unsigned long> listeningSocketInode(uint16_t port, SocketTables from) {
  int bestRank = INT_MAX;
  unsigned long bestInode = 0;
  forEachTcpSocket(from, 1u << TCP_LISTEN, [&](const TcpSocket& socket) {
    if (socket.localPort != port) return;
    int rank = addressRank(socket);
    if (rank >= 0 && rank < bestRank) {
      bestRank = rank;
      bestInode = socket.inode;
    }
  });
  if (bestRank == INT_MAX) return std::nullopt;
  return bestInode;
}

std::vector<unsigned long> tcpSocketInodesOnPort(uint16_t port, SocketTables from) {
  std::vector<unsigned long> inodes;
  forEachTcpSocket(from, ~0u, [&](const TcpSocket& socket) {
    if (socket.localPort == port || socket.remotePort == port) inodes.push_back(socket.inode);
  });
  // Either table is read in pieces while sockets come and go, so one socket can be listed twice.
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  return inodes;
}

bool processHoldsSocketInode(pid_t pid, unsigned long inode) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = folder + "/" + entry->d_name;
    char target[64];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace zq
