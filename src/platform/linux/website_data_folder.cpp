#include "platform/linux/website_data_folder.h"

#include "support/trusted_path.h"

#include <glib.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// fchmod of an open file or folder that this user owns.
void restrictOwn(int fd, mode_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != mode) ::fchmod(fd, mode);
}

// The store `name` in the folder as a private regular file. A link in its place is removed: the
// host keeps its stores nowhere else, and WebKit would follow it to a file it makes 0644, in a
// folder that may be open to everyone.
void restrictFile(int folderFd, const std::string& name, bool create) {
  struct stat link {};
  if (::fstatat(folderFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
    ::unlinkat(folderFd, name.c_str(), 0);
  }
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = ::openat(folderFd, name.c_str(), flags, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) restrictOwn(fd, 0600);
  ::close(fd);
}

// Whether `name` in the folder is this user's regular file, private.
bool isPrivateOwnFile(int folderFd, const std::string& name) {
  struct stat info {};
  return ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The path of an open folder as the kernel knows it, with no link in it; "" when unknown.
std::string realPathOf(int folderFd) {
  char buffer[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(folderFd);
  ssize_t n = ::readlink(self.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return "";
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::string defaultWebsiteDataFolder() {
  const char* program = g_get_prgname();
  return std::string(g_get_user_data_dir()) + "/" + (program ? program : "zq");
}

std::optional<std::string> protectWebsiteDataFolder(const std::string& folder) {
  // Made 0700 from the start whatever the umask, and reached through no link another user made.
  int pathFd = -1;
  if (openTrustedFolder(folder, pathFd, {.create = true, .mode = 0700}) != 0) return std::nullopt;
  int folderFd = ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(pathFd);
  if (folderFd < 0) return std::nullopt;
  std::optional<std::string> store;
  struct stat info {};
  // Another user's folder: its owner could put anything in place of the store.
  if (::fstat(folderFd, &info) == 0 && info.st_uid == ::geteuid()) {
    restrictOwn(folderFd, 0700);
    for (const char* name : {kCookieStoreName, kHstsStoreName}) {
      restrictFile(folderFd, name, true);
      for (const char* side : {"-journal", "-wal", "-shm"}) restrictFile(folderFd, std::string(name) + side, false);
    }
    ::fstat(folderFd, &info);
    std::string real = realPathOf(folderFd);
    if ((info.st_mode & 077) == 0 && !real.empty() && isPrivateOwnFile(folderFd, kCookieStoreName)) {
      store = (real == "/" ? "" : real) + "/" + kCookieStoreName;
    }
  }
  ::close(folderFd);
  return store;
}

}  // namespace zq
