// Opening a file for reading when only a regular file will do.
#pragma once

#include <string>

namespace zq {

// Opens `path` for reading without ever waiting: a FIFO opened for reading waits for a writer, and
// devices may never end. Anything but a regular file is refused (EISDIR for a folder, ENOTSUP
// otherwise). Returns 0 and a blocking, close-on-exec descriptor in `fd`, or the errno with `fd`
// at -1. `extraFlags` adds open flags (O_NOFOLLOW, for example).
int openRegularFile(const std::string& path, int& fd, int extraFlags = 0);
// The same for `name` in the folder open as `folderFd` (openat rules).
int openRegularFileAt(int folderFd, const std::string& name, int& fd, int extraFlags = 0);

}  // namespace zq
