// Fuzzes the agent-log scan: the input is the log's text, scanned directly and read back through
// the real loader from a file. Every address found is a piece of the text that begins with the
// scheme and holds none of the characters that end an address; the address chosen is one of them
// whose port was reported open.
#include "../unit/test_support.h"
#include "agent/zav_runtime_log.h"
#include "support/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

namespace {

// Only the part after "?token=" is looked at: "[::1]" holds a bracket.
bool holdsTerminator(const std::string& url) {
  const std::string tail = url.substr(url.find("?token=") + 1);
  for (const char* stop : {" ", "\t", "\n", "\r", ")", "]", "\"", "'", "<", ">", "，", "。", "；"}) {
    if (tail.find(stop) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = zq::isValidUtf8(text);
  auto found = zq::findZavTokenAddresses(text);
  for (const auto& address : found) {
    if (address.url.rfind("http", 0) != 0 || address.port.empty()) std::abort();
    if (address.url.find(":" + address.port + "/?token=") == std::string::npos) std::abort();
    if (holdsTerminator(address.url)) std::abort();
    if (utf8 && text.find(address.url) == std::string::npos) std::abort();
  }

  const std::string path = zq::testing::scratchDir() / "zav.log";
  zq::testing::writeFile(path, text);
  int lastAsked = -1;
  // Odd ports count as open, so both outcomes of the probe are taken. The port is the probe's last
  // argument, whether or not the host comes before it.
  auto url = zq::existingZavRuntimeURL(path, [&lastAsked](const auto&... args) {
    const int port = std::get<sizeof...(args) - 1>(std::tie(args...));
    if (port < 0 || port > 65536) std::abort();
    lastAsked = port;
    return port % 2 == 1;
  });
  if (url) {
    if (!utf8 || lastAsked % 2 != 1) std::abort();
    bool listed = false;
    for (const auto& address : found) listed = listed || address.url == *url;
    if (!listed) std::abort();
  }
  return 0;
}
