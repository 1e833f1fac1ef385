/*
 * Appends timestamped lines to a log file and keeps the file from growing without bound. Each
 * write holds the mutex from building the line to the trim, so threads sharing one AppLog neither
 * interleave lines nor write during a trim. Failures are silent: the message is dropped and the
 * caller is not told.
 */
#include "app/app_log.h"

#include "app/folders.h"
#include "support/atomic_file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// Loops because write may take only part of the bytes. An interrupted call is retried; a return of
// zero counts as failure, since retrying it could loop forever.
bool writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AppLog::AppLog(std::string folder) : folder_(std::move(folder)) {}

// Always UTC, so 0 gives "1970-01-01T00:00:00Z".
std::string AppLog::isoTimestamp(long long secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm utc {};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

void AppLog::write(const std::string& message) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string line = "[" + isoTimestamp(static_cast<long long>(std::time(nullptr))) + "] " + message + "\n";
  makeFolders(folder_);
  std::string path = filePath();
  // Append to an existing log; create it (0600) when there is none. A log that exists but cannot
  // be opened is left alone rather than replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = writeAll(fd, line);
  ::close(fd);
  if (written) trimIfNeeded(path);
}

void AppLog::trimIfNeeded(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLimit) return;
  std::string content;
  if (!readWholeFile(path, content)) return;
  // Keeps the last kKeep bytes. The cut ignores line ends, so the first kept line may be partial.
  std::string kept = content.substr(content.size() - static_cast<size_t>(kKeep));
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  writeAll(fd, kept);
  ::close(fd);
}

// The log object is made on the first call and its folder stays fixed from then on.
void logToFile(const std::string& message) {
  static AppLog log(deployTempDir());
  log.write(message);
}

}  // namespace zq
