// Opening the folders of a path one component at a time, so that no symbolic link another user
// made can lead a write (or a read that is trusted) somewhere else: such a link in any folder of
// the path is refused, while the user's own links and the system's (root's) are followed as the
// kernel would follow them. Each folder is held open while the next one is looked up, so nothing
// can be swapped in between.
#pragma once

#include <string>
#include <sys/types.h>

namespace zq {

// Symbolic links followed along one path, as many as the kernel follows (MAXSYMLINKS).
inline constexpr int kMaxTrustedPathLinks = 40;

struct TrustedFolderOptions {
  bool create = false;  // missing folders are made, with exactly `mode` whatever the umask
  mode_t mode = 0700;
};

// Opens the folder `path` names (relative paths start at the working folder). Returns 0 and an
// O_PATH, close-on-exec descriptor in `fd` (a base for the *at calls), or the errno with `fd` at
// -1: EPERM for a link that neither this user nor root owns, ELOOP past kMaxTrustedPathLinks.
int openTrustedFolder(const std::string& path, int& fd, const TrustedFolderOptions& options = {});

// The same for the folder that holds the last component of `path`, whose name comes back in
// `name` (never empty: a path ending in "/" names no file, EISDIR). The last component itself is
// left to the caller, who opens it with O_NOFOLLOW.
int openTrustedParent(const std::string& path, int& folderFd, std::string& name,
                      const TrustedFolderOptions& options = {});

}  // namespace zq
