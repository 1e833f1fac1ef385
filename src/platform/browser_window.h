// The in-app browser window as the core sees it: a window with a toolbar (back, forward, reload,
// home, an address field and a spinner), a main web view and a one-line status text, plus the
// popup windows that its pages open. The core (NativeBrowserWindowController) decides every text
// and every step; the platform draws, loads and reports. Its web views have no bridge and share
// the one website data store (cookies) of the application. All calls happen on the main thread.
#pragma once

#include "platform/web_view.h"
#include "platform/web_view_ui.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class MainWindow;

// A rectangle on the desktop in the screen's own coordinates: origin at the top left, y downward.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The web views of one browser window: its main web view, and each popup (which has a window of
// its own, so the same id names the popup's window).
using BrowserPageId = int;
constexpr BrowserPageId kBrowserMainPage = 0;

struct BrowserLoadError {
  std::string description;  // the platform's description of the failure
  bool cancelled = false;   // the load was cancelled, e.g. by a newer navigation
};

// What the platform reports. Implemented by the controller.
class BrowserWindowEvents {
 public:
  virtual ~BrowserWindowEvents() = default;
  // Toolbar: the four buttons, and Return in the address field.
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual void reloadPage() = 0;
  virtual void goHome() = 0;
  virtual void loadAddress() = 0;
  // Navigation of any page of the window. Same-document navigations are not reported; a failure
  // is reported for provisional and committed loads alike, and a failed load reports no finish.
  virtual void didStartProvisionalNavigation(BrowserPageId page) = 0;
  virtual void didFinish(BrowserPageId page) = 0;
  virtual void didFail(BrowserPageId page, const BrowserLoadError& error) = 0;
  // A page asks for a new window (script, or a link with a new-window target). The answer is the
  // popup made for it (see BrowserWindow::openPopup), or none. The engine loads the request into
  // the popup itself.
  virtual std::optional<BrowserPageId> createWebView(BrowserPageId opener, const std::optional<std::string>& url) = 0;
  // A page's script closed its window.
  virtual void webViewDidClose(BrowserPageId page) = 0;
  // The user closes the browser window (kBrowserMainPage) or a popup: may it close?
  virtual bool windowShouldClose(BrowserPageId window) = 0;
  // A popup window is closing, by any path.
  virtual void windowWillClose(BrowserPageId window) = 0;
  // A page's alert; `done` must run once the user has dismissed it.
  virtual void runJavaScriptAlert(BrowserPageId page, const std::string& message, std::function<void()> done) = 0;
};

// Where a docked window goes: the visible part of the parent's screen (without panels and docks)
// and the parent window's frame.
struct DockingGeometry {
  ScreenRect visible;
  ScreenRect parent;
};

// Fixed texts and sizes of a new browser window.
struct BrowserWindowSetup {
  std::string title;
  int width = 1040, height = 760;
  int minWidth = 620, minHeight = 420;
  std::string addressPlaceholder;
  std::string initialStatus;
  // Tool tips of back, forward, reload and home.
  std::string backTip, forwardTip, reloadTip, homeTip;
};

class BrowserWindow {
 public:
  virtual ~BrowserWindow() = default;

  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void setAddressText(const std::string& text) = 0;
  virtual std::string addressText() const = 0;
  virtual void setStatusText(const std::string& text) = 0;
  virtual void setSpinning(bool spinning) = 0;

  // The main web view. loadURL gives up after `timeoutSeconds` without an answer: the load is
  // then reported as failed ("The request timed out.").
  virtual void loadURL(const std::string& url, double timeoutSeconds) = 0;
  virtual void loadHTML(const std::string& html) = 0;  // no base address
  virtual void goBack() = 0;                           // when it can; else nothing
  virtual void goForward() = 0;                        // when it can; else nothing
  virtual void reload() = 0;

  // Any page of the window.
  virtual std::string pageURL(BrowserPageId page) const = 0;  // "" when none
  virtual std::string pageTitle(BrowserPageId page) const = 0;
  // Evaluates a script in the page's main frame; `done` runs on the main thread.
  virtual void evaluateScript(BrowserPageId page, const std::string& script, ScriptCompletion done) = 0;

  // A new web view related to `opener` (same web process, settings and data store) in a plain
  // window of its own: not a child of the browser window, centred, shown once the engine has
  // something to show. Returns its id.
  virtual BrowserPageId openPopup(BrowserPageId opener, const std::string& title, int width, int height) = 0;
  // Closes a popup's window (later windowWillClose follows).
  virtual void closePopup(BrowserPageId popup) = 0;

  // None where the desktop does not let clients place their windows.
  virtual std::optional<DockingGeometry> dockingGeometry(MainWindow& parent) const = 0;
  // Gives the window `frame` and makes it a child of `parent`: above it and moving with it. Then
  // shows it, focused and in front.
  virtual void showDocked(MainWindow& parent, const ScreenRect& frame) = 0;
  // Not a child of any window; centred on its screen; shown, focused and in front.
  virtual void showCentred() = 0;
  // Shown, focused and in front, where it is.
  virtual void bringToFront() = 0;
  // Ordered out; everything stays.
  virtual void hide() = 0;
  // An alert attached to the browser window, with one button; `done` runs when it is dismissed.
  virtual void showAlertSheet(const std::string& messageText, const std::string& informativeText,
                              const std::string& button, std::function<void()> done) = 0;
};

// A plain window with only a web view (no toolbar, no bridge), sharing the application's data
// store. Destroying the object closes the window.
class WebPanel {
 public:
  virtual ~WebPanel() = default;
};

struct WebPanelSetup {
  std::string title;
  std::string url;
  int width = 1120, height = 760;
  // Its pages' alerts, file inputs and new-window requests: the application's own answers, the
  // same as for the main web view. Confirm, prompt and before-unload are answered silently.
  WebViewUIHandlers ui;
  // A navigation failed before it committed.
  std::function<void(const std::string& failingURL, const std::string& error)> onProvisionalFailure;
  // The window has closed (by the user); it never comes back.
  std::function<void()> onClosed;
};

class WebWindowFactory {
 public:
  virtual ~WebWindowFactory() = default;
  // A browser window, not shown yet. `events` outlives it.
  virtual std::unique_ptr<BrowserWindow> makeBrowserWindow(BrowserWindowEvents& events,
                                                           const BrowserWindowSetup& setup) = 0;
  // A web panel: centred, shown in front, loading `setup.url`.
  virtual std::unique_ptr<WebPanel> openWebPanel(WebPanelSetup setup) = 0;
};

}  // namespace zq
