// The agent service's log: opened for a fresh launch and read back for reuse. It holds the token
// that signs into the service, so the file is 0600 and the folders made for it 0700, and both
// reach it only as the user's own file, through no link that another user made.
#pragma once

#include <string>

namespace zq {

// Creates the missing folders of `path` (0700 whatever the umask; existing folders keep their
// mode), creates the file when it is missing, opens it for appending (close-on-exec), makes it
// 0600 and empties it; a file others could read is replaced by a new one, since a descriptor they
// opened before would still read it. The folders are opened one by one, following only links of
// this user or root (support/trusted_path.h). The descriptor, or -1 (errno set) when the file
// cannot be opened for writing, is a symbolic link, is not a regular file, is owned by another
// user, has another name (a hard link: its other names would be emptied too), or cannot be made
// 0600 or emptied; nothing is emptied then. A FIFO fails rather than holding the caller. Emptying
// a large file takes long: never on the main thread.
int openZavLogForLaunch(const std::string& path);

// Opens the log for reading back its token addresses, only when it is as a launch leaves it: the
// user's own regular file with one name, reached as above, that neither the group nor others can
// write into (anyone who could might have planted an address). A blocking, close-on-exec
// descriptor, or -1 (errno set).
int openZavLogForReading(const std::string& path);

}  // namespace zq
