// The text of the page's one-click diagnosis: the system, the page server, the resource folder and
// whether the entry page is there.
#pragma once

#include <string>

namespace zq {

struct DiagnoseFacts {
  std::string osVersion;  // operatingSystemVersionText()
  int port = 0;           // the page server's current port
  int fallbackLevel = 0;
  std::string resourceDir;
};

// Six lines, each ending with "\n".
std::string diagnoseReport(const DiagnoseFacts& facts);

// The distribution's name and the kernel release, e.g. "Debian GNU/Linux 12 (bookworm) (Linux
// 6.1.0-18-amd64)".
std::string operatingSystemVersionText();

}  // namespace zq
