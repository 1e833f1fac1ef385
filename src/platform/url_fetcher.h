// Downloading the body of an address (http, https, file and data). platform/linux fetches with
// libsoup.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zq {

struct FetchResponse {
  std::optional<std::string> error;  // the transport's description; nothing else is set then
  int status = 0;                    // the HTTP status, 0 for a response that is not HTTP
  std::string body;                  // the bytes as received
};

class UrlFetcher {
 public:
  // The most body bytes a fetch takes; a longer body fails the fetch. Enough for any text page,
  // and it bounds what the fetch holds and what the reply carries to the page.
  static constexpr size_t kMaxBodyBytes = 32u << 20;

  virtual ~UrlFetcher() = default;
  // Starts a GET of `url` (an absolute address) with the given User-Agent (none when empty), following redirects,
  // and returns at once. The whole exchange must end within `timeoutSeconds`, and a body longer
  // than kMaxBodyBytes fails it. `done` runs once, on any thread. Main thread.
  virtual void fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
                     std::function<void(FetchResponse)> done) = 0;
};

}  // namespace zq
