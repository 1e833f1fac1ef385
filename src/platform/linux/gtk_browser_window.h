// The in-app browser window over GTK 3 and WebKitGTK: a header row (back, forward, reload, home, an
// address field, a spinner), the main web view and a status line, plus popup windows for the web
// views that its pages open. Its web views have a user content manager of their own (the bridge
// never exists in them) and the default web context, so they share the host's cookies.
//
// Docking beside the main window needs a desktop where clients place their own windows (X11);
// elsewhere the window opens centred. A docked window is transient for the main window (kept
// above it) and follows its moves.
#pragma once

#include "platform/browser_window.h"
#include "support/lifetime_token.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>

namespace zq {

class GtkBrowserWindow : public BrowserWindow {
 public:
  // Accessible ids of the address field and the status line (assistive tools and tests find
  // them by these).
  static constexpr const char* kAddressFieldId = "zq-browser-address";
  static constexpr const char* kStatusLineId = "zq-browser-status";
  static constexpr const char* kTimedOut = "The request timed out.";

  GtkBrowserWindow(BrowserWindowEvents& events, const BrowserWindowSetup& setup);
  ~GtkBrowserWindow() override;

  void setTitle(const std::string& title) override;
  std::string title() const override;
  void setAddressText(const std::string& text) override;
  std::string addressText() const override;
  void setStatusText(const std::string& text) override;
  void setSpinning(bool spinning) override;
  void loadURL(const std::string& url, double timeoutSeconds) override;
  void loadHTML(const std::string& html) override;
  void goBack() override;
  void goForward() override;
  void reload() override;
  std::string pageURL(BrowserPageId page) const override;
  std::string pageTitle(BrowserPageId page) const override;
  void evaluateScript(BrowserPageId page, const std::string& script, ScriptCompletion done) override;
  BrowserPageId openPopup(BrowserPageId opener, const std::string& title, int width, int height) override;
  void closePopup(BrowserPageId popup) override;
  std::optional<DockingGeometry> dockingGeometry(MainWindow& parent) const override;
  void showDocked(MainWindow& parent, const ScreenRect& frame) override;
  void showCentred() override;
  void bringToFront() override;
  void hide() override;
  void showAlertSheet(const std::string& messageText, const std::string& informativeText, const std::string& button,
                      std::function<void()> done) override;

 private:
  struct Page {
    GtkBrowserWindow* owner = nullptr;
    BrowserPageId id = kBrowserMainPage;
    WebKitWebView* view = nullptr;  // referenced while the page lives
    GtkWidget* window = nullptr;    // a popup's own window
    bool loadFailed = false;        // the current load was reported as failed: no finish follows
    unsigned loadSerial = 0;        // counts the loads the page has started
    std::string documentTitle;      // the title read from the document when its load finished
  };

  GtkWidget* buildHeader(const BrowserWindowSetup& setup);
  GtkWidget* makeButton(const char* icon, const std::string& tip, void (*clicked)(GtkButton*, gpointer));
  Page& addPage(BrowserPageId id, WebKitWebView* view, GtkWidget* window);
  Page* page(BrowserPageId id) const;
  void forgetPopup(BrowserPageId id);
  void setMinimumSize(int width, int height);
  void followParent(GtkWidget* parent);
  void stopFollowingParent();
  void cancelLoadTimeout();
  void reportFinish(Page& page);

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer page);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer page);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer page);
  static void onReadyToShow(WebKitWebView*, gpointer page);
  static void onClose(WebKitWebView*, gpointer page);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onPopupDelete(GtkWidget*, GdkEvent*, gpointer page);
  static void onPopupDestroy(GtkWidget*, gpointer page);
  static gboolean onParentConfigure(GtkWidget*, GdkEvent*, gpointer self);

  BrowserWindowEvents& events_;
  BrowserWindowSetup setup_;
  GtkWidget* window_ = nullptr;
  GtkWindowGroup* group_ = nullptr;  // alert sheets are modal for this window alone
  GtkWidget* address_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* status_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  std::map<BrowserPageId, std::unique_ptr<Page>> pages_;
  BrowserPageId lastPopup_ = kBrowserMainPage;
  unsigned loadTimeout_ = 0;
  GtkWidget* parent_ = nullptr;  // the window we are docked to and follow
  gulong parentHandler_ = 0;
  int parentX_ = 0, parentY_ = 0;
  LifetimeToken alive_;
};

class GtkWebWindows : public WebWindowFactory {
 public:
  std::unique_ptr<BrowserWindow> makeBrowserWindow(BrowserWindowEvents& events,
                                                   const BrowserWindowSetup& setup) override;
  std::unique_ptr<WebPanel> openWebPanel(WebPanelSetup setup) override;
};

}  // namespace zq
