#include "capabilities/files/folder_copy.h"

#include "capabilities/files/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace zq {
namespace {

using namespace fileops;

class FolderTreeCopier {
 public:
  FolderTreeCopier(const std::string& source, const std::string& destination,
                   const std::vector<std::string>& excluded)
      : source_(source), destination_(destination), excluded_(excluded) {
    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0) {
      destinationDevice_ = st.st_dev;
      destinationInode_ = st.st_ino;
      haveDestination_ = true;
    }
    sourceReal_ = canonicalPath(source, true);
    destinationReal_ = canonicalPath(destination, true);
    // Destination above the source: a relative name could land on a source entry.
    guardSource_ = isSameOrInside(sourceReal_, destinationReal_);
  }

  std::optional<FolderCopyCounts> run() {
    std::vector<std::string> names;
    int err = listFolderNames(source_, names);
    if (err == ENOTDIR) return counts_;
    if (err) return std::nullopt;
    walk("", names);
    return counts_;
  }

 private:
  bool isExcluded(const std::string& name) const {
    return std::find(excluded_.begin(), excluded_.end(), name) != excluded_.end();
  }

  bool landsInSource(const std::string& relative) const {
    return guardSource_ && isSameOrInside(joinPath(destinationReal_, relative), sourceReal_);
  }

  void walk(const std::string& relativeFolder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (isExcluded(name)) {
        ++counts_.skippedDirs;
        continue;
      }
      std::string relative = relativeFolder.empty() ? name : relativeFolder + "/" + name;
      std::string from = joinPath(source_, relative);
      std::string to = joinPath(destination_, relative);
      struct stat own {};
      if (::lstat(from.c_str(), &own) != 0) continue;
      if (haveDestination_ && S_ISDIR(own.st_mode) && own.st_dev == destinationDevice_ &&
          own.st_ino == destinationInode_) {
        continue;  // the copy being made
      }
      struct stat target {};
      if (::stat(from.c_str(), &target) != 0) continue;  // dangling link
      if (landsInSource(relative)) continue;
      if (S_ISDIR(target.st_mode)) {
        createFolders(to);
        if (!S_ISDIR(own.st_mode)) continue;  // a link to a folder is not entered
        std::vector<std::string> children;
        if (listFolderNames(from, children) == 0) walk(relative, children);
        continue;
      }
      std::string folder = parentPath(to);
      if (!folder.empty()) createFolders(folder);
      removeItem(to);
      if (copyItem(from, to) != 0) continue;
      ++counts_.files;
      struct stat copied {};
      if (::lstat(to.c_str(), &copied) == 0) counts_.bytes += copied.st_size;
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
