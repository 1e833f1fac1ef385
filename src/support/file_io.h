// Writes to a file descriptor that never stop half-way. Sockets use sendAll (support/socket_io.h),
// which also keeps SIGPIPE away.
#pragma once

#include <string_view>

namespace zq {

// Writes every byte, resuming after partial writes and EINTR. Returns 0, or the errno of the write
// that failed (EIO when a write takes nothing); how much was written before is then unknown.
int writeAll(int fd, std::string_view bytes);

}  // namespace zq
