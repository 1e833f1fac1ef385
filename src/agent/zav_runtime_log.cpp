#include "agent/zav_runtime_log.h"

#include "agent/loopback_ports.h"
#include "agent/zav_agent_log.h"
#include "support/ascii_text.h"
#include "support/utf8.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

constexpr const char* kTokenAddressPattern =
    "https?://(?:127\\.0\\.0\\.1|localhost|\\[::1\\]):(\\d+)/\\?token=[^\\s)\\]\"'<>，。；]+";

// Compiled once; matchers made from it are independent, so any thread may scan.
const icu::RegexPattern* tokenAddressPattern() {
  static const icu::RegexPattern* pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    icu::RegexPattern* compiled =
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kTokenAddressPattern), 0, parseError, status);
    if (U_FAILURE(status)) {
      delete compiled;
      return static_cast<icu::RegexPattern*>(nullptr);
    }
    return compiled;
  }();
  return pattern;
}

// A port written in ASCII digits only (the pattern's \d also takes other scripts' digits). A
// number too large for a port comes back as 65536, which no probe finds open.
std::optional<int> parsePort(const std::string& digits) {
  std::optional<long long> value = asciiDigitsValue(digits);
  if (!value) return std::nullopt;
  return static_cast<int>(std::min(*value, 65536LL));
}

// The last kZavLogScanTailBytes of the file, from the first whole line on when the file is
// longer; none when it is not the user's own log as a launch leaves it (a FIFO or device would
// also hold the reader) or cannot be read. The newest addresses are at the end.
std::optional<std::string> readLogTail(const std::string& path) {
  int fd = openZavLogForReading(path);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0) {
    off_t from = info.st_size > static_cast<off_t>(kZavLogScanTailBytes)
                     ? info.st_size - static_cast<off_t>(kZavLogScanTailBytes)
                     : 0;
    std::string bytes(static_cast<size_t>(info.st_size - from), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (from > 0) {
      size_t newline = bytes.find('\n');
      bytes.erase(0, newline == std::string::npos ? bytes.size() : newline + 1);
    }
    text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

// The host as the address writes it, without the brackets of an IPv6 literal.
std::string hostOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t slash = url.find('/', start);
  size_t colon = url.rfind(':', slash);
  if (colon == std::string::npos || colon < start) return "";
  std::string host = url.substr(start, colon - start);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::vector<ZavTokenAddress> findZavTokenAddresses(const std::string& text) {
  std::vector<ZavTokenAddress> found;
  const icu::RegexPattern* pattern = tokenAddressPattern();
  if (!pattern) return found;
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return found;
  while (matcher->find(status) && U_SUCCESS(status)) {
    ZavTokenAddress address;
    matcher->group(status).toUTF8String(address.url);
    matcher->group(1, status).toUTF8String(address.port);
    if (U_FAILURE(status)) break;
    address.host = hostOf(address.url);
    found.push_back(std::move(address));
  }
  return found;
}

bool zavServiceAnswersAt(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  if (host == "127.0.0.1") return loopbackAddressAccepts(LoopbackFamily::IPv4, port, deadline);
  if (host == "::1") return loopbackAddressAccepts(LoopbackFamily::IPv6, port, deadline);
  if (host != "localhost") return false;
  // The name leads to both loopback addresses, and the request of the token may go to either.
  // Listeners on both cannot be told apart, so the token is handed out only when exactly one
  // of them answers.
  bool v4 = loopbackAddressAccepts(LoopbackFamily::IPv4, port, deadline);
  bool v6 = loopbackAddressAccepts(LoopbackFamily::IPv6, port, deadline);
  return v4 != v6;
}

std::optional<std::string> existingZavRuntimeURL(const std::string& logPath, const ZavAddressProbe& answers,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto text = readLogTail(logPath);
  if (!text || text->empty() || !isValidUtf8(*text)) return std::nullopt;
  auto addresses = findZavTokenAddresses(*text);
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto port = parsePort(it->port);
    if (!port) continue;
    if (answers(it->host, *port)) return it->url;
  }
  return std::nullopt;
}

std::optional<std::string> existingZavRuntimeURL(const std::string& logPath,
                                                 std::chrono::steady_clock::time_point deadline) {
  return existingZavRuntimeURL(
      logPath, [deadline](const std::string& host, int port) { return zavServiceAnswersAt(host, port, deadline); },
      deadline);
}

}  // namespace zq
