// The two reply forms through which every bridge request is answered: the namespaced reply (a JSON
// object handed to window.__nativeBridgeCallback) and the legacy reply (a call of
// window._bridgeCallback with four arguments). Callable from any thread; the evaluation happens on
// the main thread, in the order the calls were made from one thread: at once for a call made on the
// main thread, through the main loop for any other.
#pragma once

#include "platform/web_view.h"
#include "support/logger.h"
#include "support/page_replies.h"

#include <functional>
#include <optional>
#include <string>

namespace zq {

class EventLoop;

class ReplyChannels final : public PageReplies {
 public:
  // `webView` is asked on the main thread for the main web view, which may not exist yet.
  ReplyChannels(EventLoop& loop, std::function<WebView*()> webView, Logger log);

  // Namespaced reply; dropped silently when it cannot be serialised.
  void cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error = std::nullopt) override;
  // The dispatchers' own errors: the same behaviour as cb.
  void nativeBridgeCallback(const std::string& id, std::optional<Json> data,
                            std::optional<std::string> error = std::nullopt);
  // Legacy reply.
  void callbackToJS(const std::string& method, bool success, const std::string& data = "",
                    const std::string& error = "") override;

  // The script texts, exposed for tests.
  static std::optional<std::string> namespacedScript(const std::string& id, const std::optional<Json>& data,
                                                     const std::optional<std::string>& error);
  static std::string legacyScript(const std::string& method, bool success, const std::string& data,
                                  const std::string& error);

 private:
  void evaluate(std::string script, ScriptCompletion done);

  EventLoop& loop_;
  std::function<WebView*()> webView_;
  Logger log_;
};

}  // namespace zq
