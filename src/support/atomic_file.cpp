/*
 * Replaces whole files by filling a temporary sibling and renaming it over the target, so whoever
 * opens the name finds the old content or the new. The first error is kept, prevents the rename
 * and leads to the temporary being unlinked. A common name prefix lets a separate sweep find what
 * killed writers left. Whole-file reading and the creation of folder chains stand beside this and
 * share no state with it.
 */
#include "support/atomic_file.h"

#include "support/file_io.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zq {
namespace {

constexpr char kTemporaryPrefix[] = ".zqtmp.";

// Makes a rename in the folder durable. The new file is in place whatever this reports, and some
// file systems cannot sync a folder at all, so failures are not the writer's.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int replaceFileAtomically(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
  std::string folder = ".";
  auto slash = path.rfind('/');
  // "a/b.txt" gives "a", "/b.txt" gives "/", and a bare "b.txt" stays with ".". The temporary must
  // sit beside the target because rename cannot cross file systems.
  if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string templ = (folder == "/" ? "" : folder) + "/" + kTemporaryPrefix + "XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = writeAll(fd, bytes);
  // mkostemp creates the file as 0600; fchmod then sets the mode exactly, as the umask does not
  // apply to it.
  if (!err && ::fchmod(fd, options.mode) != 0) err = errno;
  // The bytes reach the disk before the name does: otherwise a crash of the machine soon after the
  // rename can leave the name on an empty file.
  if (!err && options.syncToDisk && ::fsync(fd) != 0) err = errno;
  // Closed even after an error; a failure here counts because some file systems report a lost
  // write only at close.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(name.data());
    return err;
  }
  if (options.syncToDisk) syncFolder(folder);
  return 0;
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode, std::string* error) {
  int err = replaceFileAtomically(path, bytes, {.mode = mode});
  if (err && error) *error = std::strerror(err);
  return err == 0;
}

void removeAbandonedTemporaryFiles(const std::string& folder) {
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  const time_t cutoff = ::time(nullptr) - kAbandonedTemporarySeconds;
  int looked = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Counts entries of whatever name, so the cap bounds the whole scan and not just the matches.
    if (++looked > kMaxTemporaryScanEntries) break;
    if (std::strncmp(entry->d_name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) != 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime > cutoff) continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);  // closes dirFd
}

bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Reached only after a successful open, so a file that cannot be opened leaves the caller's
  // string as it was.
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

int createFolders(const std::string& path, const FolderOptions& options) {
  if (path.empty()) return ENOENT;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" is made as "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    std::string partial = path.substr(0, pos);
    if (partial.empty() || partial.back() == '/') continue;  // "//" runs
    if (::mkdir(partial.c_str(), options.mode) == 0) {
      if (options.exactMode) ::chmod(partial.c_str(), options.mode);
      continue;
    }
    // Saved before stat can overwrite it. Whatever mkdir reported, a folder that already exists is
    // accepted.
    int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // Trailing slashes still count as the end: with a file at "a/f", the path "a/f/" gives
      // EEXIST and "a/f/b" gives ENOTDIR.
      bool last = pos == std::string::npos || path.find_first_not_of('/', pos) == std::string::npos;
      return last ? EEXIST : ENOTDIR;
    }
    return err == EEXIST ? errno : err;  // EEXIST with a failing stat: a dangling link
  }
  return 0;
}

bool makeFolders(const std::string& path) { return createFolders(path) == 0; }

}  // namespace zq
