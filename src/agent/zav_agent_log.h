// The agent service's log, opened for a fresh launch: it holds the token that signs into the
// service, so the file is 0600 and the folders made for it 0700.
#pragma once

#include <string>

namespace zq {

// Creates the missing folders of `path` (0700 whatever the umask; existing folders keep their mode;
// a failure is ignored), creates the file when it is missing, opens it for appending
// (close-on-exec), makes it 0600 and empties it; a file others could read is replaced by a new one,
// since a descriptor they opened before would still read it. The descriptor, or -1 (errno set) when the file
// cannot be opened for writing, is a symbolic link, is not a regular file, is owned by another
// user, or cannot be made 0600 or emptied. A FIFO fails rather than holding the caller.
int openZavLogForLaunch(const std::string& path);

}  // namespace zq
