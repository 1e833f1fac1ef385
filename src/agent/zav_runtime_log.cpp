#include "agent/zav_runtime_log.h"

#include "agent/loopback_ports.h"
#include "support/atomic_file.h"
#include "support/utf8.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <sys/stat.h>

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
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return static_cast<int>(std::min(value, 65536LL));
}

// The whole file when it is a regular one; a FIFO or device would hold the reader.
std::optional<std::string> readRegularFile(const std::string& path) {
  struct stat info {};
  std::string bytes;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !readWholeFile(path, bytes)) return std::nullopt;
  return bytes;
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
    found.push_back(std::move(address));
  }
  return found;
}

std::optional<std::string> existingZavRuntimeURL(const std::string& logPath,
                                                 const std::function<bool(int)>& isOpen) {
  auto text = readRegularFile(logPath);
  if (!text || text->empty() || !isValidUtf8(*text)) return std::nullopt;
  auto addresses = findZavTokenAddresses(*text);
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
    auto port = parsePort(it->port);
    if (!port) continue;
    if (isOpen(*port)) return it->url;
  }
  return std::nullopt;
}

std::optional<std::string> existingZavRuntimeURL(const std::string& logPath) {
  return existingZavRuntimeURL(logPath, loopbackPortIsOpen);
}

}  // namespace zq
