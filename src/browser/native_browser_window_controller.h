// The in-app browser: one window with a toolbar, an address field, a spinner, a web view and a
// status line, and the popup windows its pages open (typically an outside sign-in window). Its
// web views share the application's cookies, so the agent service's sign-in and every sign-in the
// user makes here hold for all web views and survive restarts.
//
// The controller owns the window and decides every text: loading and finished states, the error
// page in place of a page that failed, popups that their page may close, alerts as sheets, and the
// check that a loopback page of the agent service took its sign-in. Closing the window only hides
// it. Main thread only.
#pragma once

#include "platform/browser_window.h"
#include "support/lifetime_token.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class MainWindow;

class NativeBrowserWindowController : private BrowserWindowEvents {
 public:
  static constexpr const char* kBrowserName = "Zoqen内置浏览器";
  static constexpr const char* kTitleSuffix = " · Zoqen内置浏览器";
  static constexpr const char* kReadyStatus = "就绪";
  static constexpr const char* kLoadedStatus = "已加载 · 登录状态会自动保留";
  static constexpr const char* kInvalidAddressStatus = "请输入有效的 http:// 或 https:// 网址";
  static constexpr const char* kSignInFailedStatus = "ZAV 认证失败：token 未成功换取浏览器 Cookie";
  static constexpr const char* kSignInFailedTitle = "ZAV 认证失败 · Zoqen内置浏览器";
  static constexpr const char* kFailureTitle = "页面加载失败 · Zoqen内置浏览器";
  static constexpr const char* kFailureStatusPrefix = "加载失败：";
  static constexpr const char* kPopupTitle = "登录 · Zoqen内置浏览器";
  static constexpr const char* kAlertButton = "好";
  static constexpr const char* kAddressPlaceholder = "输入网址，例如 https://www.wikipedia.org";
  static constexpr double kLoadTimeoutSeconds = 45.0;
  static constexpr int kPopupWidth = 920, kPopupHeight = 680;
  // Popups open at once in one browser window, popups' own popups included (so a page cannot
  // multiply them through its popups). A page needs one or two for a sign-in; further requests
  // get no window (script sees null) until one closes.
  static constexpr size_t kMaxOpenPopups = 8;

  // Builds the window (not shown) and starts loading `url`, an absolute http(s) address. `title`
  // is the window's title until that load replaces it. `homeURL` is what the home button loads.
  NativeBrowserWindowController(WebWindowFactory& factory, const std::string& url, const std::string& title,
                                std::string homeURL);
  ~NativeBrowserWindowController() override;
  NativeBrowserWindowController(const NativeBrowserWindowController&) = delete;
  NativeBrowserWindowController& operator=(const NativeBrowserWindowController&) = delete;

  // Loads `url` and brings the window to the front.
  void open(const std::string& url);
  // Docks the window beside `parent` when `side` and a parent are given (and the desktop lets it),
  // else centres it; then brings it to the front.
  void show(MainWindow* parent, bool side);
  // Told the code of a problem that a loaded page revealed (kSignInProblemCode).
  std::function<void(const std::string& code)> onPageProblem;
  // Told that a page's new-window request was refused because kMaxOpenPopups are open: once per
  // spell of refusals, which ends when a popup closes (a page may ask in a tight loop).
  std::function<void(size_t openPopups)> onPopupRefused;
  // Told, within the window's own close handling, that the user closed (hid) the window.
  std::function<void()> onHidden;
  // The user closed the window and nothing has shown it since.
  bool hidden() const { return hidden_; }

  static BrowserWindowSetup windowSetup(const std::string& title);

 private:
  void load(const std::string& url);
  void showFailure(const BrowserLoadError& error);
  void checkSignIn(BrowserPageId page);
  void setLoadingStatus();

  // BrowserWindowEvents
  void goBack() override;
  void goForward() override;
  void reloadPage() override;
  void goHome() override;
  void loadAddress() override;
  void didStartProvisionalNavigation(BrowserPageId page) override;
  void didFinish(BrowserPageId page) override;
  void didFail(BrowserPageId page, const BrowserLoadError& error) override;
  std::optional<BrowserPageId> createWebView(BrowserPageId opener, const std::optional<std::string>& url) override;
  void webViewDidClose(BrowserPageId page) override;
  bool windowShouldClose(BrowserPageId window) override;
  void windowWillClose(BrowserPageId window) override;
  void runJavaScriptAlert(BrowserPageId page, const std::string& message, std::function<void()> done) override;

  std::unique_ptr<BrowserWindow> window_;
  std::optional<BrowserPageId> pendingPopup_;  // the latest popup until its window closes
  std::vector<BrowserPageId> popupWindows_;    // open popups, in opening order
  std::optional<std::string> targetURL_;       // last asked for, or last reached by a finished load
  bool showingError_ = false;                  // from a shown failure until the next load()
  bool hidden_ = false;                        // closed by the user until shown again
  bool popupRefusalReported_ = false;          // this spell of refusals was reported
  std::string homeURL_;
  LifetimeToken alive_;  // script completions hold it weakly
};

}  // namespace zq
