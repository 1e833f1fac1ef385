// The small desktop actions of the bridge: "app.openFile" (a file with its default application, or
// an address beginning "http" in the default browser), "app.revealInFinder", the screen-capture
// permission ("screen.perm", "screen.request") and "app.fetchText", the body of an address as
// text. Main thread; the fetch replies later from the fetcher's thread, where its body is also
// turned into text, so a large body never holds up the main loop.
#pragma once

#include "support/json_fwd.h"

#include <string>

namespace zq {

class PageReplies;
class ScreenCaptureAccess;
class UrlFetcher;
class Workspace;

class DesktopActions {
 public:
  struct Services {
    PageReplies& replies;
    Workspace& workspace;
    ScreenCaptureAccess& screenCapture;
    UrlFetcher& fetcher;
  };

  static constexpr const char* kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";

  explicit DesktopActions(Services services);

  void openFile(const std::string& id, const Json& params);
  void revealInFileManager(const std::string& id, const Json& params);
  void screenPerm(const std::string& id);
  void screenRequest(const std::string& id);
  void fetchText(const std::string& id, const Json& params);

  // "timeoutMs" (any number; 15000 otherwise) in seconds, held to 1..15.
  static double fetchTimeoutSeconds(const Json& params);
  // Whether an address can be made from the text: an absolute URI.
  static bool isAddress(const std::string& text);

 private:
  Services s_;
};

}  // namespace zq
