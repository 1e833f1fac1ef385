#include "support/app_log.h"

#include "support/atomic_file.h"
#include "support/file_io.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// Fills `bytes` from `offset`; false when the file ends first.
bool readAllAt(int fd, std::string& bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AppLog::AppLog(std::string folder) : folder_(std::move(folder)) {}

std::string AppLog::isoTimestamp(long long secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

void AppLog::write(const std::string& message) noexcept {
  // Nothing may escape: a log call runs on any thread, and a throw there ends the process.
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string line = "[" + isoTimestamp(static_cast<long long>(std::time(nullptr))) + "] " + message + "\n";
    makeFolders(folder_);
    std::string path = filePath();
    // Append to an existing log; create it (0600) when there is none. A log that exists but
    // cannot be opened is left alone rather than replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool written = writeAll(fd, line) == 0;
    ::close(fd);
    if (written) trimIfNeeded(path);
  } catch (...) {
    // The line is lost.
  }
}

void AppLog::trimIfNeeded(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLimit) return;
  std::string kept(static_cast<size_t>(kKeep), '\0');
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // Another copy of the host may cut the same log at any moment: read exactly the tail the
  // present size promises, and leave the file as it is when it has shrunk meanwhile. pread
  // leaves the offset at 0, where the kept bytes go after the cut.
  if (::fstat(fd, &st) == 0 && st.st_size > kLimit && readAllAt(fd, kept, st.st_size - kKeep) &&
      ::ftruncate(fd, 0) == 0) {
    writeAll(fd, kept);
  }
  ::close(fd);
}

}  // namespace zq
