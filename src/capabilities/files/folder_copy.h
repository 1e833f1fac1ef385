// The recursive copy behind "fs.copyDir": copies what a walk of the source finds into the
// destination, leaving out entries by name, and counts what it did. Single entries that fail are
// skipped; only a source that cannot be walked at all fails the copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct FolderCopyCounts {
  std::int64_t files = 0;        // files (and links) copied
  std::int64_t bytes = 0;        // their sizes as copied
  std::int64_t skippedDirs = 0;  // entries left out by name, files and folders alike
};

// `destination` should already exist. Entries named in `excluded` (exact names, at any depth) are
// left out and not entered; links to folders become empty folders and are not entered; existing
// destination entries of the same relative names are replaced, others stay. Below `destination`
// (which is followed if it is a link) no link is followed: a link where a folder goes is replaced
// by a folder, one where a file goes by the copy, and what it points at stays untouched. The
// destination is never walked when it lies inside the source, and nothing is written over the
// source (or a folder holding it) when the destination is one of its ancestors. A source that is a
// file walks as empty; nullopt when the source cannot be opened otherwise.
std::optional<FolderCopyCounts> copyFolderTree(const std::string& source, const std::string& destination,
                                               const std::vector<std::string>& excluded);

}  // namespace zq
