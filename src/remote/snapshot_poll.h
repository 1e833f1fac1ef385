// The snapshot poll: while the phone server is in use, the page-snapshot script runs in the main
// web view every 0.9 s and each string result goes to the server's snapshot store.
#pragma once

#include "platform/event_loop.h"
#include "platform/web_view.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

// Returns compact JSON {"text","running","approval","approvalMsg","approvalTitle","ts"} describing
// the UI frame's conversation (cleaned of buttons and message chrome, last 20,000 code units),
// its running flag and any approval prompt; {"error": text} when the script throws.
extern const char* const kRemoteSnapshotScript;

class RemoteSnapshotPoll {
 public:
  // `mainWebView` answers the main web view or null (then a tick does nothing); `onSnapshot` gets
  // every string result, on the main thread.
  RemoteSnapshotPoll(EventLoop& loop, std::function<WebView*()> mainWebView,
                     std::function<void(const std::string&)> onSnapshot, double intervalSeconds = 0.9);
  ~RemoteSnapshotPoll();

  // Main thread. Starting replaces a running poll, so at most one timer exists.
  void startRemotePolling();
  void stopRemotePolling();
  bool isPolling() const { return timer_.has_value(); }

 private:
  void tick();

  EventLoop& loop_;
  std::function<WebView*()> mainWebView_;
  // Shared with pending completions, which do nothing once the poll is gone.
  std::shared_ptr<std::function<void(const std::string&)>> onSnapshot_;
  double intervalSeconds_;
  std::optional<TimerId> timer_;
};

}  // namespace zq
