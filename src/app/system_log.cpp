/*
 * Writes lines to syslog, opening the log once even when several threads write first.
 */
#include "app/system_log.h"

#include <mutex>
#include <syslog.h>

namespace zq {

void writeSystemLog(const std::string& line) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("Zoqen人工智能", LOG_PID | LOG_PERROR, LOG_USER); });
  ::syslog(LOG_WARNING, "%s", line.c_str());
}

}  // namespace zq
