#include "capabilities/files/folder_copy.h"

#include "support/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

using namespace fileops;

class FolderTreeCopier {
 public:
  FolderTreeCopier(const std::string& source, const std::string& destination, const std::vector<std::string>& excluded)
      : source_(source), destination_(destination), excluded_(excluded) {
    sourceReal_ = canonicalPath(source, true);
    destinationReal_ = canonicalPath(destination, true);
    // Destination above the source: a relative name could land on the source or a folder holding it.
    guardSource_ = isSameOrInside(sourceReal_, destinationReal_);
  }

  std::optional<FolderCopyCounts> run() {
    std::vector<std::string> names;
    int err = listFolderNames(source_, names);
    if (err == ENOTDIR) return counts_;
    if (err) return std::nullopt;
    // The destination as the page named it, links included; below it every folder is opened
    // relative to its parent without following links, so nothing is written or removed through a
    // link found in the destination. Without it every entry fails and only exclusions count.
    int root = ::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (root >= 0 && ::fstat(root, &st) == 0) {
      destinationDevice_ = st.st_dev;
      destinationInode_ = st.st_ino;
      haveDestination_ = true;
    }
    walk("", names, root);
    if (root >= 0) ::close(root);
    return counts_;
  }

 private:
  bool isExcluded(const std::string& name) const {
    return std::find(excluded_.begin(), excluded_.end(), name) != excluded_.end();
  }

  // Where the entry lands, resolved: no link below the destination is ever followed.
  std::string landing(const std::string& relative) const { return joinPath(destinationReal_, relative); }

  // The real folder `name` inside `dirFd`, made when missing; a link there is replaced by a folder
  // (the link itself goes, never what it points at). -1 when no folder can be had.
  static int openDestinationFolder(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::mkdirat(dirFd, name.c_str(), 0777);  // an existing folder is fine; anything else fails the open
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  void walk(const std::string& relativeFolder, const std::vector<std::string>& names, int dirFd) {
    for (const auto& name : names) {
      if (isExcluded(name)) {
        ++counts_.skippedDirs;
        continue;
      }
      std::string relative = relativeFolder.empty() ? name : relativeFolder + "/" + name;
      std::string from = joinPath(source_, relative);
      struct stat own {};
      if (::lstat(from.c_str(), &own) != 0) continue;
      if (haveDestination_ && S_ISDIR(own.st_mode) && own.st_dev == destinationDevice_ &&
          own.st_ino == destinationInode_) {
        continue;  // the copy being made
      }
      struct stat target {};
      if (::stat(from.c_str(), &target) != 0) continue;  // dangling link
      if (S_ISDIR(target.st_mode)) {
        if (guardSource_ && isSameOrInside(landing(relative), sourceReal_)) continue;
        int sub = openDestinationFolder(dirFd, name);
        if (sub < 0) continue;
        if (S_ISDIR(own.st_mode)) {  // a link to a folder is not entered
          std::vector<std::string> children;
          if (listFolderNames(from, children) == 0) walk(relative, children, sub);
        }
        ::close(sub);
        continue;
      }
      // Replacing the entry removes what is there: never the source or a folder holding it.
      if (guardSource_ &&
          (isSameOrInside(landing(relative), sourceReal_) || isSameOrInside(sourceReal_, landing(relative)))) {
        continue;
      }
      removeItemAt(dirFd, name);
      if (copyItemAt(from, dirFd, name) != 0) continue;
      ++counts_.files;
      struct stat copied {};
      if (::fstatat(dirFd, name.c_str(), &copied, AT_SYMLINK_NOFOLLOW) == 0) counts_.bytes += copied.st_size;
    }
  }

  const std::string& source_;
  const std::string& destination_;
  const std::vector<std::string>& excluded_;
  std::string sourceReal_;
  std::string destinationReal_;
  bool guardSource_ = false;
  bool haveDestination_ = false;
  dev_t destinationDevice_ = 0;
  ino_t destinationInode_ = 0;
  FolderCopyCounts counts_;
};

}  // namespace

std::optional<FolderCopyCounts> copyFolderTree(const std::string& source, const std::string& destination,
                                               const std::vector<std::string>& excluded) {
  return FolderTreeCopier(source, destination, excluded).run();
}

}  // namespace zq
