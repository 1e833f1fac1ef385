// The agent service's log, read back: the token addresses it wrote, and the newest one whose port
// still accepts connections (a service that is still running, possibly from an earlier run of the
// host).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

struct ZavTokenAddress {
  std::string url;   // the whole matched address
  std::string port;  // the digits after the host, as written
  std::string host;  // "127.0.0.1", "localhost" or "::1" (without brackets)
};

// The tail of the agent log that is searched: the newest addresses are at its end, and the log
// grows for as long as its service runs.
constexpr size_t kZavLogScanTailBytes = 8u << 20;

// Every token address in `text` (UTF-8), in file order. An address ends before white space, ")",
// "]", quotes, "<", ">" and the full-width "，", "。" and "；".
std::vector<ZavTokenAddress> findZavTokenAddresses(const std::string& text);

// Whether a request of a token address with `host` and `port` reaches a service that answers, and
// only that one: 127.0.0.1 and ::1 are probed as written; "localhost" leads to both, and counts
// only when exactly one of them accepts (a second listener on the other family may be another
// program, which the request could reach instead). Gives up at `deadline`.
bool zavServiceAnswersAt(const std::string& host, int port, std::chrono::steady_clock::time_point deadline);

using ZavAddressProbe = std::function<bool(const std::string& host, int port)>;

// The newest token address in the last kZavLogScanTailBytes of the file at `logPath` for which
// `answers` is true; none when the file cannot be read, is not the user's own log as a launch
// leaves it (openZavLogForReading), is empty or not UTF-8, no address answers, or `deadline`
// passes first. Blocks: never on the main thread.
// An address whose port is not a plain decimal number is passed over.
std::optional<std::string> existingZavRuntimeURL(
    const std::string& logPath, const ZavAddressProbe& answers,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
// With zavServiceAnswersAt, each probe ending at `deadline` at the latest.
std::optional<std::string> existingZavRuntimeURL(const std::string& logPath,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace zq
