// Whole-file writes that never leave a half-written file and never write through a planted link:
// the bytes go to a fresh temporary file in the same folder, synced to disk, which is then renamed
// over the name; the folder is synced after the rename so the new name survives a crash too (both
// syncs are an option). Also the folder maker the host's files use.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace zq {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Syncs the file before the rename and the folder after it. The page's own file writes skip
  // both, as a plain save would.
  bool syncToDisk = true;
};

// Returns 0, or the errno of the step that failed (nothing is left behind then).
int replaceFileAtomically(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// The same, synced; true on success, and on failure `error` (when given) holds the system's
// description.
bool writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode = 0600,
                         std::string* error = nullptr);

// Removes the temporary files that writers killed mid-write left in `folder`: our own regular files
// of that naming, untouched for kAbandonedTemporarySeconds (a write still in progress, perhaps by
// another copy of the host, is far younger). Looks at most at kMaxTemporaryScanEntries entries.
// The loaders of the stored files call it at start, the autostart writer before each write; every
// error is ignored.
inline constexpr long kAbandonedTemporarySeconds = 600;
inline constexpr int kMaxTemporaryScanEntries = 4096;
void removeAbandonedTemporaryFiles(const std::string& folder);

// Reads a whole file; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out);

struct FolderOptions {
  mode_t mode = 0755;      // for the folders made here, less the umask unless `exactMode`
  bool exactMode = false;  // private folders: the mode whatever the umask
};

// Creates the folder and its missing parents; an existing folder (also through a link) is fine and
// keeps its mode. Returns 0 or the errno; a file in the way gives EEXIST (at the end) or ENOTDIR
// (in the middle).
int createFolders(const std::string& path, const FolderOptions& options = {});

// The same with the default options; true when the folder exists afterwards.
bool makeFolders(const std::string& path);

}  // namespace zq
