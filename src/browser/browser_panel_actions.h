// The page's two ways to open web content in native windows:
//   "app.openBrowserPanel": an address in the in-app browser, signed in to the local agent service
//     when the address carries its token, docked beside the main window; one browser window per
//     reuse key, kept (hidden when closed) until too many are kept;
//   "app.openWebPanel": an address in a new plain window with only a web view (a web panel).
// Both answer through the namespaced reply. Main thread.
#pragma once

#include "agent/zav_browser_url.h"
#include "browser/recently_used_keys.h"
#include "platform/web_view_ui.h"
#include "support/json_fwd.h"
#include "support/lifetime_token.h"
#include "support/logger.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zq {

class EventLoop;
class MainWindow;
class NativeBrowserWindowController;
class PageReplies;
class WebPanel;
class WebWindowFactory;

class BrowserPanelActions {
 public:
  struct Services {
    PageReplies& replies;
    EventLoop& loop;
    WebWindowFactory& windows;
    // Signs the browser in for an agent-service token address (completion exactly once, see
    // agent/zav_browser_url.h).
    std::function<void(const std::string& url, PreparedBrowserURLCompletion done)> prepareBrowserURL;
    std::function<MainWindow*()> mainWindow;  // the parent of docked browsers; may be null
    // The application's answers to a page's alerts, file inputs and new-window requests, which
    // the web panels share with the main web view.
    std::function<WebViewUIHandlers()> panelUIHandlers;
    // A web panel's navigation failed before it committed.
    std::function<void(const std::string& failingURL, const std::string& error)> provisionalFailure;
    Logger log;           // the application log
    std::string homeURL;  // the browsers' home button
  };

  static constexpr const char* kDefaultBrowserTitle = "Zoqen内置浏览器";
  static constexpr const char* kDefaultReuseKey = "default";
  static constexpr const char* kDefaultPanelTitle = "官方控制台";
  // The browsers' home page: the bundle's Info.json may name another under this key.
  static constexpr const char* kHomeURLInfoKey = "ZQBrowserHomeURL";
  static constexpr const char* kDefaultHomeURL = "https://chat.deepseek.com/";
  // Each browser window has a web process of its own. Beyond these counts the least recently
  // opened browser goes, with its popups: first among the windows the user has closed (hidden),
  // then among all of them.
  static constexpr size_t kMaxHiddenBrowsers = 3;
  static constexpr size_t kMaxBrowserWindows = 12;

  explicit BrowserPanelActions(Services services);
  ~BrowserPanelActions();

  void openBrowserPanel(const std::string& id, const Json& params);  // "app.openBrowserPanel"
  void openWebPanel(const std::string& id, const Json& params);      // "app.openWebPanel"

  size_t webPanelCount() const { return auxiliaryWebWindows_.size(); }
  size_t browserCount() const { return nativeBrowsers_.size(); }

 private:
  void showBrowser(const std::string& address, const std::string& title, const std::string& reuseKey, bool side);
  void closeBrowsersBeyondBounds();

  Services s_;
  std::map<std::string, std::unique_ptr<NativeBrowserWindowController>> nativeBrowsers_;
  RecentlyUsedKeys browserUse_;  // the keys of nativeBrowsers_, by their last opening
  // The open web panels by serial number, each until it closes.
  std::vector<std::pair<unsigned, std::unique_ptr<WebPanel>>> auxiliaryWebWindows_;
  unsigned lastPanelId_ = 0;
  LifetimeToken alive_;  // late completions hold it weakly
};

}  // namespace zq
