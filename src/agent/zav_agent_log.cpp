#include "agent/zav_agent_log.h"

#include "support/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

void makeFoldersFor(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  // A folder made here is 0700 whatever the umask; an existing one is left as it is.
  createFolders(path.substr(0, slash), {.mode = 0700, .exactMode = true});
}

}  // namespace

int openZavLogForLaunch(const std::string& path) {
  makeFoldersFor(path);
  // Never through a link: the file is emptied and made private, which must not happen to
  // whatever a link points at.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) error = errno;
  else if (!S_ISREG(info.st_mode)) error = ENOTSUP;
  else if (info.st_uid != ::geteuid()) error = EPERM;  // a file others own may stay readable to them
  else if (info.st_mode & 077) {
    // Others could open this file, and a descriptor they hold would read whatever is written into
    // it from now on, whatever its mode becomes: the token goes into a new file instead, private
    // from its creation.
    ::close(fd);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    fd = ::open(path.c_str(), flags | O_EXCL, 0600);
    if (fd < 0) return -1;
  }
  // fchmod: the umask may have narrowed the new file's mode; the file is empty at that point or
  // was already private.
  if (!error && (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0)) error = errno;
  if (!error) {
    if (int now = ::fcntl(fd, F_GETFL); now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace zq
