#include "support/file_ops.h"

#include "support/atomic_file.h"
#include "support/file_io.h"
#include "support/regular_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace zq::fileops {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Names inside an open folder, without "." and "..". Takes ownership of `fd`.
int listNames(int fd, std::vector<std::string>& names) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return err;
  }
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  return err;
}

// Removes everything inside the folder open at `fd` (taken over), never leaving it through a link.
int removeContents(int fd) {
  int keep = ::dup(fd);  // fdopendir takes `fd`; `keep` stays for the *at calls
  std::vector<std::string> names;
  int err = keep < 0 ? errno : listNames(fd, names);
  if (keep < 0) ::close(fd);
  FdCloser guard{keep};
  if (err) return err;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(keep, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(keep, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errno;
      if (int subErr = removeContents(sub)) return subErr;
      if (::unlinkat(keep, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(keep, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

int copyBytes(int in, int out) {
  // copy_file_range lets the file system share blocks where it can; plain reads and writes take
  // over where it cannot (other file systems, pseudo files that report no size).
  bool useRange = true;
  for (;;) {
    ssize_t n = 0;
    if (useRange) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        return errno;
      }
      useRange = false;  // also on 0: let read() decide whether this really is the end
      continue;
    }
    char buffer[1 << 16];
    n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int err = writeAll(out, std::string_view(buffer, static_cast<size_t>(n)))) return err;
  }
}

int copyRegularFileAt(const std::string& from, int toDir, const std::string& toName) {
  int in = -1;
  if (int err = openRegularFile(from, in, O_NOFOLLOW)) return err;
  FdCloser inGuard{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  int out = ::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return errno;
  int err = copyBytes(in, out);
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  if (!err) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);  // times are a courtesy: a failure does not fail the copy
  }
  if (::close(out) != 0 && !err) err = errno;
  if (err) ::unlinkat(toDir, toName.c_str(), 0);
  return err;
}

// Copies `from` to the new entry `toName` of the folder open at `toDir`. Everything it creates is
// reached through descriptors of folders it made itself, never through a path that a link could
// redirect.
int copyTreeAt(const std::string& from, int toDir, const std::string& toName) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;
    std::string text(target.data(), static_cast<size_t>(n));
    return ::symlinkat(text.c_str(), toDir, toName.c_str()) == 0 ? 0 : errno;
  }
  if (S_ISREG(st.st_mode)) return copyRegularFileAt(from, toDir, toName);
  if (S_ISFIFO(st.st_mode)) return ::mkfifoat(toDir, toName.c_str(), st.st_mode & 07777) == 0 ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTSUP;  // sockets and devices are not copied

  int fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  std::vector<std::string> names;
  if (int err = listNames(fd, names)) return err;
  // Owner-only while it fills, so nobody else sees a half-made copy; the source's mode at the end.
  if (::mkdirat(toDir, toName.c_str(), 0700) != 0) return errno;
  int made = ::openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made < 0) return errno;
  FdCloser madeGuard{made};
  for (const auto& name : names) {
    if (int err = copyTreeAt(joinPath(from, name), made, name)) return err;
  }
  if (::fchmod(made, st.st_mode & 07777) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(made, times);
  return 0;
}

// The folder that holds `path` (reached as the path names it, links included) and the last name.
int openParentFolder(const std::string& path, int& dirFd, std::string& name) {
  std::string trimmed = withoutTrailingSlashes(path);
  name = lastPathComponent(trimmed);
  if (name.empty() || name == "/" || name == "." || name == "..") return EINVAL;
  std::string parent = parentPath(trimmed);
  dirFd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dirFd < 0 ? errno : 0;
}

mode_t newFileMode() {
  // umask() can only be read by setting it, which races with other threads; the kernel reports
  // it in /proc instead.
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:")) {
        try {
          return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        } catch (const std::exception&) {
          break;
        }
      }
    }
    return static_cast<mode_t>(022);
  }();
  return 0666 & ~mask;
}

}  // namespace

std::string describeError(int err) { return std::generic_category().message(err); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parentPath(const std::string& path) {
  std::string trimmed = withoutTrailingSlashes(path);
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return withoutTrailingSlashes(trimmed.substr(0, slash));
}

std::string lastPathComponent(const std::string& path) {
  std::string trimmed = withoutTrailingSlashes(path);
  if (trimmed == "/") return trimmed;
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

int listFolderNames(const std::string& path, std::vector<std::string>& names) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  return listNames(fd, names);
}

int removeItem(const std::string& path) {
  // "link/" would name the link's target; removing means the link itself.
  std::string target = withoutTrailingSlashes(path);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(target.c_str()) == 0 ? 0 : errno;
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (int err = removeContents(fd)) return err;
  return ::rmdir(target.c_str()) == 0 ? 0 : errno;
}

int removeItemAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (int err = removeContents(fd)) return err;
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int copyItemAt(const std::string& from, int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  int err = copyTreeAt(withoutTrailingSlashes(from), dirFd, name);
  if (err && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) removeItemAt(dirFd, name);
  return err;
}

int copyItem(const std::string& from, const std::string& to) {
  int dirFd = -1;
  std::string name;
  if (int err = openParentFolder(to, dirFd, name)) {
    // "/" or a path ending in "." or "..": something is there already.
    return err == EINVAL ? EEXIST : err;
  }
  FdCloser guard{dirFd};
  return copyItemAt(from, dirFd, name);
}

int moveItemNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  struct stat st {};
  if (err == EINVAL || err == ENOSYS) {
    // File systems without RENAME_NOREPLACE: check, then rename. (A move into itself gives
    // EINVAL again from rename.)
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (err != EXDEV) return err;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  // A mount point inside the source could hold the target: copying would then never end.
  if (isSameOrInside(canonicalPath(to, false), canonicalPath(from, false))) return EINVAL;
  if (int copyErr = copyItem(from, to)) return copyErr;
  return removeItem(from);
}

int readFileBytes(const std::string& path, std::string& out) {
  out.clear();
  int fd = -1;
  if (int err = openRegularFile(path, fd)) return err;
  FdCloser guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  int err = 0;
  try {
    if (st.st_size > 0) {
      // The size it had when opened: a file that keeps growing cannot make the read endless.
      out.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;  // it shrank meanwhile
        done += static_cast<size_t>(n);
      }
      out.resize(done);
    } else {
      // Pseudo files (/proc, /sys) report size 0 and still have content: read to the end, bounded.
      char buffer[1 << 16];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > kUnsizedReadLimit) {
          err = EFBIG;
          break;
        }
        out.append(buffer, static_cast<size_t>(n));
      }
    }
  } catch (const std::exception&) {  // bad_alloc, length_error: more than memory holds
    err = ENOMEM;
  }
  if (err) {
    out.clear();
    out.shrink_to_fit();
  }
  return err;
}

int writeFileReplacing(const std::string& path, const std::string& bytes) {
  if (!path.empty() && path.back() == '/') return EISDIR;  // names a folder, never a file
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : newFileMode();
  return replaceFileAtomically(path, bytes, {.mode = mode, .syncToDisk = false});
}

std::string canonicalPath(const std::string& path, bool followFinal) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    std::string base = cwd ? cwd : "/";
    std::free(cwd);
    absolute = base + "/" + absolute;
  }
  std::deque<std::string> pending;
  auto pushFront = [&](const std::string& text) {
    const std::vector<std::string_view> parts = pathSegments(text);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  pushFront(absolute);
  std::string resolved;  // "" stands for the root
  int linksLeft = 40;    // the kernel's own limit
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      auto slash = resolved.rfind('/');
      resolved = slash == std::string::npos ? "" : resolved.substr(0, slash);
      continue;
    }
    std::string next = resolved + "/" + part;
    // An empty or "." component after this one (a trailing slash) makes the kernel follow it.
    bool isFinal = pending.empty();
    struct stat st {};
    if ((!isFinal || followFinal) && linksLeft > 0 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n > 0) {
        --linksLeft;
        std::string text(target.data(), static_cast<size_t>(n));
        if (text[0] == '/') resolved.clear();
        pushFront(text);
        continue;
      }
    }
    resolved = std::move(next);
  }
  return resolved.empty() ? "/" : resolved;
}

bool isSameOrInside(const std::string& inner, const std::string& outer) {
  if (inner == outer || outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace zq::fileops
