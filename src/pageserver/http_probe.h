// A plain HTTP GET on loopback with a deadline, for checking that a page server answers.
#pragma once

#include <cstdint>
#include <string>

namespace zq {

// The status code of GET `path` on 127.0.0.1:`port`, or -1 on any transport failure or when no
// status line arrived within `timeoutSeconds`.
int probeHttpStatus(uint16_t port, const std::string& path, double timeoutSeconds);

}  // namespace zq
