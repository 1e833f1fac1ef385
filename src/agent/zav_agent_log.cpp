#include "agent/zav_agent_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

void makeFoldersFor(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string folder = path.substr(0, slash);
  for (size_t next = folder.find('/', 1);; next = folder.find('/', next + 1)) {
    std::string prefix = folder.substr(0, next);
    if (!prefix.empty() && prefix.back() != '/') ::mkdir(prefix.c_str(), 0700);  // EEXIST is fine
    if (next == std::string::npos) break;
  }
}

}  // namespace

int openZavLogForLaunch(const std::string& path) {
  makeFoldersFor(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    ::fchmod(fd, 0600);
    ::ftruncate(fd, 0);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace zq
