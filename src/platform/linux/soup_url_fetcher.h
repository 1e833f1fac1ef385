// Fetches with libsoup 3 (http, https, following redirects), regular files
// (file) and data addresses. Each fetch runs on a background worker with a main
// context and, for HTTP, a session of its own: fetches in flight share no
// connection, and neither the transfer nor the body ever touches the main loop.
// Everything a fetch makes (session, connections, context) is released before
// its answer is given. One deadline holds for the whole exchange, and the body
// is held to kMaxBodyBytes, read in pieces and refused as soon as it would pass
// that.
//
// The fetches of one fetcher keep to a share of the background threads of their
// own: at most Limits::maxRunning run at once, later ones wait in a bounded
// queue that holds no thread (their deadline still counts from the request), so
// fetches to a silent server never take the threads short work needs. The
// bodies of all its fetches together hold at most Limits::maxHeldBytes.
#pragma once

#include "platform/url_fetcher.h"

#include <memory>

namespace zq {

class SoupUrlFetcher : public UrlFetcher {
 public:
  static constexpr const char* kTimedOut = "The request timed out.";
  static constexpr const char* kUnsupported = "unsupported URL";
  static constexpr const char* kTooLarge = "resource exceeds maximum size";
  static constexpr const char* kCannotDecode = "cannot decode raw data";
  static constexpr const char* kNotStarted = "The request could not be started.";
  static constexpr const char* kTooManyWaiting = "too many fetches waiting";
  static constexpr const char* kOverTotal = "fetches in progress hold too much memory";

  // Enough parallel fetches for a page's bursts while leaving most background
  // threads to other work; a queue for a burst of a thousand; the bodies of
  // eight fetches at their limit.
  static constexpr size_t kMaxRunningFetches = 32;
  static constexpr size_t kMaxWaitingFetches = 2048;
  static constexpr size_t kMaxHeldBodyBytes = 8 * kMaxBodyBytes;

  struct Limits {
    size_t maxRunning = kMaxRunningFetches;  // at least 1
    size_t maxWaiting = kMaxWaitingFetches;
    size_t maxHeldBytes = kMaxHeldBodyBytes;
  };

  SoupUrlFetcher();
  explicit SoupUrlFetcher(Limits limits);

  void fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
             std::function<void(FetchResponse)> done) override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the fetches in flight, which may
                                  // outlive the fetcher
};

}  // namespace zq
