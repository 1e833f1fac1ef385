#include "agent/zav_agent_log.h"

#include "support/regular_file.h"
#include "support/trusted_path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// Why an open log is not the user's own file with one name; 0 when it is.
int notOwnSingleFile(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return ENOTSUP;
  if (info.st_uid != ::geteuid()) return EPERM;  // a file others own may stay readable to them
  if (info.st_nlink > 1) return EMLINK;          // emptying it would empty its other names too
  return 0;
}

// Closes `fd` with `error` in errno; -1.
int fail(int fd, int error) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

int openInFolder(int folderFd, const std::string& name) {
  // Never through a link: the file is emptied and made private, which must not happen to
  // whatever a link points at.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int fd = ::openat(folderFd, name.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(fd, errno);
  if (int error = notOwnSingleFile(info)) return fail(fd, error);
  if (info.st_mode & 077) {
    // Others could open this file, and a descriptor they hold would read whatever is written into
    // it from now on, whatever its mode becomes: the token goes into a new file instead, private
    // from its creation.
    ::close(fd);
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    fd = ::openat(folderFd, name.c_str(), flags | O_EXCL, 0600);
    if (fd < 0) return -1;
  }
  // fchmod: the umask may have narrowed the new file's mode; the file is empty at that point or
  // was already private.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return fail(fd, errno);
  if (int now = ::fcntl(fd, F_GETFL); now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) return fail(fd, errno);
  return fd;
}

}  // namespace

int openZavLogForLaunch(const std::string& path) {
  int folderFd = -1;
  std::string name;
  if (int error = openTrustedParent(path, folderFd, name, {.create = true, .mode = 0700})) return fail(-1, error);
  int fd = openInFolder(folderFd, name);
  int error = errno;
  ::close(folderFd);
  errno = error;
  return fd;
}

int openZavLogForReading(const std::string& path) {
  int folderFd = -1;
  std::string name;
  if (int error = openTrustedParent(path, folderFd, name)) return fail(-1, error);
  int fd = -1;
  int error = openRegularFileAt(folderFd, name, fd, O_NOFOLLOW);
  ::close(folderFd);
  if (error) return fail(-1, error);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(fd, errno);
  if (int refused = notOwnSingleFile(info)) return fail(fd, refused);
  if (info.st_mode & 022) return fail(fd, EPERM);
  return fd;
}

}  // namespace zq
