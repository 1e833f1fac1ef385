// The agent service's log, read back: the token addresses it wrote, and the newest one whose port
// still accepts connections (a service that is still running, possibly from an earlier run of the
// host).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct ZavTokenAddress {
  std::string url;   // the whole matched address
  std::string port;  // the digits after the host, as written
};

// Every token address in `text` (UTF-8), in file order. An address ends before white space, ")",
// "]", quotes, "<", ">" and the full-width "，", "。" and "；".
std::vector<ZavTokenAddress> findZavTokenAddresses(const std::string& text);

// The newest token address in the file at `logPath` whose port `isOpen` reports open; none when
// the file cannot be read, is not a regular file, is empty or not UTF-8, or no port is open.
// An address whose port is not a plain decimal number is passed over.
std::optional<std::string> existingZavRuntimeURL(const std::string& logPath,
                                                 const std::function<bool(int)>& isOpen);
std::optional<std::string> existingZavRuntimeURL(const std::string& logPath);  // probes loopback

}  // namespace zq
