// Fetches with libsoup 3 (http, https, following redirects) and GIO (file). Each fetch has a
// session of its own, so fetches in flight share nothing, and a deadline for the whole exchange.
#pragma once

#include "platform/url_fetcher.h"

namespace zq {

class SoupUrlFetcher : public UrlFetcher {
 public:
  static constexpr const char* kTimedOut = "The request timed out.";
  static constexpr const char* kUnsupported = "unsupported URL";

  void fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
             std::function<void(FetchResponse)> done) override;
};

}  // namespace zq
