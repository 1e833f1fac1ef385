/*
 * Opens first and checks afterwards, on the descriptor itself, so the file judged is the file
 * handed out even if the path changes meanwhile.
 */
#include "support/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {

int openRegularFile(const std::string& path, int& fd, int extraFlags) {
  return openRegularFileAt(AT_FDCWD, path, fd, extraFlags);
}

int openRegularFileAt(int folderFd, const std::string& name, int& fd, int extraFlags) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; it is taken off again
  // below for regular files.
  fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = ENOTSUP;
  else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  if (err) {
    ::close(fd);
    fd = -1;
  }
  return err;
}

}  // namespace zq
