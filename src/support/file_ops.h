// The file-system operations behind the file actions. Each returns 0 on success or the errno of
// the failure; describeError() turns that into the system's own text. None of them follows a
// symbolic link it is asked to remove, copy or move: the link itself is what is acted on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zq::fileops {

// The system's description of an errno value.
std::string describeError(int err);

// "dir/name" with exactly one slash between them.
std::string joinPath(const std::string& dir, const std::string& name);
// The path without its last component ("/a/b/" -> "/a", "/a" -> "/", "a" -> "").
std::string parentPath(const std::string& path);
// The last component ("/a/b/" -> "b", "/" -> "/").
std::string lastPathComponent(const std::string& path);
// Every piece between slashes, empty ones included ("/a//b/" -> "", "a", "", "b", ""; "" -> "").
std::vector<std::string_view> pathSegments(std::string_view path);

// Appends the names in a folder (reached through links), without "." and "..", in the order the
// file system gives them.
int listFolderNames(const std::string& path, std::vector<std::string>& names);

// Removes a file, link or folder with all its contents; ENOENT when nothing is there.
int removeItem(const std::string& path);

// Copies a file (contents, permissions, times), a link (as a link), a FIFO, or a folder with all
// its contents to `to`, which must not exist yet. A failed copy removes what it made.
int copyItem(const std::string& from, const std::string& to);

// removeItem() and copyItem() for the entry `name` of the folder open at `dirFd`: a link at `name`
// is the item itself, and nothing below it is reached through a link.
int removeItemAt(int dirFd, const std::string& name);
int copyItemAt(const std::string& from, int dirFd, const std::string& name);

// Renames or moves `from` to `to` without ever replacing an existing item at `to` (EEXIST then).
// Across file systems it copies and then removes the original.
int moveItemNoReplace(const std::string& from, const std::string& to);

// Reads a whole regular file into `out`, as large as it was when opened. Never waits on a FIFO or
// device: anything but a regular file fails (EISDIR for a folder, ENOTSUP otherwise). A file that
// reports no size (a pseudo file) is read to its end, up to kUnsizedReadLimit (EFBIG beyond).
// More than memory holds gives ENOMEM. Any thread; a read of a slow file system takes its time.
inline constexpr size_t kUnsizedReadLimit = 16u << 20;
int readFileBytes(const std::string& path, std::string& out);

// Writes the bytes to a fresh temporary file beside `path` and renames it over `path`. An existing
// file keeps its permissions; a new one gets the usual permissions for the user's umask.
int writeFileReplacing(const std::string& path, const std::string& bytes);

// The absolute path with every symbolic link, "." and ".." resolved, the way the kernel would
// resolve it; components that do not exist yet are kept as written (and ".." after them removes
// them, as creating the folders would). When `followFinal` is false a link in the last component
// is kept, so the result names the item that removing the path would remove.
std::string canonicalPath(const std::string& path, bool followFinal);

// True when `inner` is `outer` or lies inside it (both canonical).
bool isSameOrInside(const std::string& inner, const std::string& outer);

}  // namespace zq::fileops
