#include "pageserver/port_owner.h"

#include "support/atomic_file.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <sstream>
#include <string>
#include <unistd.h>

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

struct Match {
  int rank = INT_MAX;
  unsigned long inode = 0;
};

void scanTable(const char* tablePath, uint16_t port, Match& best) {
  std::string content;
  if (!readWholeFile(tablePath, content)) return;
  std::istringstream table(content);
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != kListenState || inode == 0) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned long localPort = 0;
    try {
      localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (localPort != port) continue;
    int rank = addressRank(local.substr(0, colon));
    if (rank >= 0 && rank < best.rank) best = Match{rank, inode};
  }
}

}  // namespace

std::optional<unsigned long> listeningSocketInode(uint16_t port) {
  Match best;
  scanTable("/proc/net/tcp", port, best);
  scanTable("/proc/net/tcp6", port, best);
  if (best.rank == INT_MAX) return std::nullopt;
  return best.inode;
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
