/*
 * Resolves a path in user space: its components wait in a queue, and walk() opens the front one
 * relative to the descriptor of the folder reached so far. A link's target is put in front of what
 * still waits, so it passes the same checks as the path itself. openTrustedParent() cuts off the
 * last component and leaves the rest to openTrustedFolder(), which picks the start and runs the
 * walk. Results are errno values, 0 for success.
 */
#include "support/trusted_path.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW alone would open the link
// itself, and walk() relies on the failure to notice links.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Appends the components of `path` in front of `parts`, in order; "" and "." name nothing.
void prependComponents(const std::string& path, std::deque<std::string>& parts) {
  std::deque<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    // ".." is kept, so the kernel resolves it from the folder really reached, even after a link.
    if (!part.empty() && part != ".") found.push_back(std::move(part));
    start = slash + 1;
  }
  // Inserted as one block to keep the order: "a/b" before a waiting "c" gives a, b, c.
  parts.insert(parts.begin(), found.begin(), found.end());
}

int openRoot(bool absolute, int& fd) {
  fd = ::open(absolute ? "/" : ".", kFolderFlags);
  return fd < 0 ? errno : 0;
}

// Makes the folder `name` in `parent`, with exactly `mode`. EEXIST when something is there.
int makeFolder(int parent, const std::string& name, mode_t mode) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) return errno;
  // A readable descriptor, because fchmod() refuses one opened with O_PATH.
  int made = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made >= 0) {
    ::fchmod(made, mode);  // the umask narrowed it
    ::close(made);
  }
  return 0;
}

// The target of the link `name` in `parent`, when this user or root owns the link.
int trustedLinkTarget(int parent, const std::string& name, std::string& target) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(info.st_mode)) return ENOTDIR;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return EPERM;
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(parent, name.c_str(), buffer, sizeof buffer);
  if (n < 0) return errno;
  // readlinkat() cuts a long target without an error, so a full buffer counts as too long.
  if (static_cast<size_t>(n) >= sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, static_cast<size_t>(n));
  return 0;
}

// Walks `parts` from `fd` (which it owns and replaces), following trusted links.
int walk(std::deque<std::string> parts, int& fd, const TrustedFolderOptions& options) {
  int links = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    int next = ::openat(fd, part.c_str(), kFolderFlags);
    if (next >= 0) {
      ::close(fd);
      fd = next;
      continue;
    }
    int error = errno;
    if (error == ENOENT && options.create) {
      error = makeFolder(fd, part, options.mode);
      if (error == 0 || error == EEXIST) {
        parts.push_front(std::move(part));  // open what is there now, by the same rules
        continue;
      }
    } else if (error == ELOOP || error == ENOTDIR) {
      std::string target;
      error = trustedLinkTarget(fd, part, target);
      // Counted over the whole walk, links inside targets included, so a cycle ends: the 40th link
      // is followed, the 41st gives ELOOP.
      if (error == 0 && ++links > kMaxTrustedPathLinks) error = ELOOP;
      if (error == 0 && target.empty()) error = ENOENT;
      if (error == 0) {
        // A relative target goes on from `fd`, still the folder that holds the link; an absolute
        // one restarts at the root.
        if (target.front() == '/') {
          ::close(fd);
          if ((error = openRoot(true, fd)) != 0) return error;
        }
        prependComponents(target, parts);
        continue;
      }
    }
    ::close(fd);
    fd = -1;
    return error;
  }
  return 0;
}

}  // namespace

int openTrustedFolder(const std::string& path, int& fd, const TrustedFolderOptions& options) {
  fd = -1;
  if (path.empty()) return ENOENT;
  if (int error = openRoot(path.front() == '/', fd); error != 0) return error;
  std::deque<std::string> parts;
  prependComponents(path, parts);
  return walk(std::move(parts), fd, options);
}

int openTrustedParent(const std::string& path, int& folderFd, std::string& name, const TrustedFolderOptions& options) {
  folderFd = -1;
  name.clear();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return path.empty() ? ENOENT : EISDIR;
  // "a.txt" gives ".", "/a.txt" gives "/", "x/y/a.txt" gives "x/y".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int error = openTrustedFolder(folder, folderFd, options);
  if (error == 0) name = std::move(last);
  return error;
}

}  // namespace zq
