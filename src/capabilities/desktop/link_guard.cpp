#include "capabilities/desktop/link_guard.h"

#include "support/app_log.h"
#include "support/file_io.h"

#include <glib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zq {

LinkGuard::LinkGuard(const Clock& clock, std::function<std::string()> logPath, Opener opener)
    : clock_(clock), logPath_(std::move(logPath)), opener_(std::move(opener)) {}

bool LinkGuard::parsesAsURL(const std::string& text) {
  if (text.empty()) return false;
  // Characters that may not appear in a URI at all (GLib's parser lets some of them through);
  // non-ASCII text is accepted as an IRI.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (c < 0x80 && std::strchr("\"<>\\^`{|}", c)) return false;
  }
  return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

std::string LinkGuard::logLine(double wallSeconds, const std::string& text) {
  return AppLog::isoTimestamp(static_cast<long long>(std::floor(wallSeconds))) + "\t" + text + "\n";
}

void LinkGuard::appendToLog(const std::string& line) {
  // Append only: an existing log that cannot be opened keeps its history and loses this line.
  std::string path = logPath_ ? logPath_() : std::string();
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

LinkGuard::Outcome LinkGuard::openExternalGuarded(const std::string& text) {
  if (!parsesAsURL(text)) return {false, "无效链接"};
  double now = clock_.monotonicSeconds();
  while (!openURLTimes_.empty() && now - openURLTimes_.front() >= kWindowSeconds) openURLTimes_.pop_front();
  appendToLog(logLine(clock_.wallSeconds(), text));
  if (openURLTimes_.size() < kLimit) {
    openURLTimes_.push_back(now);
    if (opener_) opener_(text);
    return {true, std::nullopt};
  }
  return {false, "打开链接过于频繁（60 秒内已 " + std::to_string(openURLTimes_.size()) +
                     " 次），已阻止；记录见 open_url_log.txt"};
}

}  // namespace zq
