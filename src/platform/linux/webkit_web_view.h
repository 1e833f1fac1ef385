// The main web view over WebKitGTK. Script messages are received in an isolated script world whose
// relay script forwards a page request with its frame's real origin and address; only the page's
// own origin is served, so a foreign frame inside the page can never reach the host. As a second
// line, no frame of the view may navigate to another origin once the page's origin is known.
// A file page shares its origin with every local file, so there the bridge, navigations and reads
// are further bounded by the folder given to loadFile().
#pragma once

#include "platform/desktop.h"
#include "support/lifetime_token.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

namespace zq {

class WebKitWebViewHost : public WebView {
 public:
  WebKitWebViewHost(GtkWidget* container, WebViewSetup setup);
  ~WebKitWebViewHost() override;

  void evaluateScript(const std::string& script, ScriptCompletion done) override;
  void callAsyncFunction(const std::string& body, ScriptCompletion done) override;
  void loadURL(const std::string& url) override;
  void loadHTML(const std::string& html) override;
  void loadFile(const std::string& path, const std::string& readAccessFolder) override;
  std::string currentURL() const override;

  // The page's origin: the relay serves only frames of it, and frames navigate only to it
  // (navigationAllowed).
  void setBridgeOrigin(const std::string& origin) {
    bridgeOrigin_ = origin;
    allowedOrigin_.clear();
  }
  WebKitWebView* view() const { return view_; }

  static constexpr const char* kBridgeWorld = "zqbridge";

 private:
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void onFileFilterSaved(GObject*, GAsyncResult*, gpointer);
  void handleMessage(const std::string& name, WebKitJavascriptResult* result);
  bool senderAllowed(std::string_view origin, std::string_view documentURL);
  void armCommitTimeout();
  void cancelCommitTimeout();

  WebViewSetup setup_;
  WebKitUserContentManager* contentManager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string bridgeOrigin_;
  std::string fileFolder_;  // the folder of the last loadFile(): a file page is bounded by it
  // The last sender let through for the page origin and folder above (cleared when they change).
  std::string allowedOrigin_, allowedAddress_;
  WebKitUserContentFilterStore* filterStore_ = nullptr;
  unsigned loadSerial_ = 0;  // counts the loads asked for, so a late file load knows it is stale
  LifetimeToken alive_;      // pending callbacks hold it weakly
  unsigned commitTimeout_ = 0;
  struct MessageTarget {
    WebKitWebViewHost* host;
    std::string name;
  };
  std::vector<std::unique_ptr<MessageTarget>> targets_;
};

}  // namespace zq
