#include "platform/linux/website_data_folder.h"

#include "support/atomic_file.h"

#include <glib.h>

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

void restrictFile(int folderFd, const std::string& name, bool create) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = ::openat(folderFd, name.c_str(), flags, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) restrictOwn(fd, 0600);
  ::close(fd);
}

}  // namespace

std::string defaultWebsiteDataFolder() {
  const char* program = g_get_prgname();
  return std::string(g_get_user_data_dir()) + "/" + (program ? program : "zq");
}

void protectWebsiteDataFolder(const std::string& folder) {
  createFolders(folder, {.mode = 0700});
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return;
  restrictOwn(folderFd, 0700);
  for (const char* store : {kCookieStoreName, kHstsStoreName}) {
    restrictFile(folderFd, store, true);
    for (const char* side : {"-journal", "-wal", "-shm"}) restrictFile(folderFd, std::string(store) + side, false);
  }
  ::close(folderFd);
}

}  // namespace zq
