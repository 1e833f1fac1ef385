// The system log (syslog), for the few lines that belong there rather than in the application log.
#pragma once

#include <string>

namespace zq {

// One line at warning level. It is also copied to standard error, where a user who started the
// application from a terminal sees it.
void writeSystemLog(const std::string& line);

}  // namespace zq
