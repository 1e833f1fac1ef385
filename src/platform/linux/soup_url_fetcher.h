// Fetches with libsoup 3 (http, https, following redirects), regular files (file) and data
// addresses. Each fetch runs on a background worker with a main context and, for HTTP, a session
// of its own: fetches in flight share nothing, and neither the transfer nor the body ever touches
// the main loop. One deadline holds for the whole exchange, and the body is held to
// kMaxBodyBytes, read in pieces and refused as soon as it would pass that.
#pragma once

#include "platform/url_fetcher.h"

namespace zq {

class SoupUrlFetcher : public UrlFetcher {
 public:
  static constexpr const char* kTimedOut = "The request timed out.";
  static constexpr const char* kUnsupported = "unsupported URL";
  static constexpr const char* kTooLarge = "resource exceeds maximum size";
  static constexpr const char* kCannotDecode = "cannot decode raw data";
  static constexpr const char* kNotStarted = "The request could not be started.";

  void fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
             std::function<void(FetchResponse)> done) override;
};

}  // namespace zq
