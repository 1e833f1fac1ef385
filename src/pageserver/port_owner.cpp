#include "pageserver/port_owner.h"

#include "support/atomic_file.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace zq {
namespace {

constexpr const char* kListenState = "0A";

// The kernel prints each 32-bit word of an address as the hexadecimal of its in-memory value.
std::string hexWord(uint32_t networkOrderWord) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", networkOrderWord);
  return text;
}

// Lower is a better match for a connection to 127.0.0.1: the kernel prefers a listener bound to
// the exact address over a wildcard one. -1: such a connection never reaches that listener.
int addressRank(const std::string& hexAddress) {
  static const std::string zero = hexWord(0);
  static const std::string loopback = hexWord(htonl(INADDR_LOOPBACK));
  static const std::string mappedLoopback = zero + zero + hexWord(htonl(0xFFFF)) + loopback;
  static const std::string wildcard6 = zero + zero + zero + zero;
  if (hexAddress == loopback) return 0;
  if (hexAddress == mappedLoopback) return 1;
  if (hexAddress == zero) return 2;
  if (hexAddress == wildcard6) return 3;
  return -1;
}

struct TableEntry {
  std::string localAddress;  // hexadecimal, as the kernel prints it
  unsigned long localPort = 0;
  unsigned long remotePort = 0;
  std::string state;
  unsigned long inode = 0;
};

unsigned long hexPort(const std::string& endpoint) {
  size_t colon = endpoint.find(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoul(endpoint.substr(colon + 1), nullptr, 16);
  } catch (...) {
    return 0;
  }
}

// Every socket of one /proc/net table that an inode names (sockets in TIME_WAIT have none).
template <typename Visit>
void forEachSocket(const char* tablePath, Visit visit) {
  std::string content;
  if (!readWholeFile(tablePath, content)) return;
  std::istringstream table(content);
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, queues, timer, retransmits, uid, timeout;
    TableEntry entry;
    if (!(fields >> slot >> local >> remote >> entry.state >> queues >> timer >> retransmits >> uid >>
          timeout >> entry.inode) ||
        entry.inode == 0) {
      continue;
    }
    entry.localAddress = local.substr(0, local.find(':'));
    entry.localPort = hexPort(local);
    entry.remotePort = hexPort(remote);
    visit(entry);
  }
}

}  // namespace

std::optional<unsigned long> listeningSocketInode(uint16_t port) {
  int bestRank = INT_MAX;
  unsigned long bestInode = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    forEachSocket(table, [&](const TableEntry& entry) {
      if (entry.state != kListenState || entry.localPort != port) return;
      int rank = addressRank(entry.localAddress);
      if (rank >= 0 && rank < bestRank) {
        bestRank = rank;
        bestInode = entry.inode;
      }
    });
  }
  if (bestRank == INT_MAX) return std::nullopt;
  return bestInode;
}

std::vector<unsigned long> tcpSocketInodesOnPort(uint16_t port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    forEachSocket(table, [&](const TableEntry& entry) {
      if (entry.localPort == port || entry.remotePort == port) inodes.push_back(entry.inode);
    });
  }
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
