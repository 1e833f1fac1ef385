/*
 * Ties the chrome services to the main window and web view, which may not exist yet: callbacks
 * look them up at the time of use.
 */
#include "platform/linux/gtk_desktop_chrome.h"

#include "platform/linux/webkit_ui_delegate.h"

namespace zq {

// shell_ must stay declared before menuBar_, which keeps a reference to it.
GtkDesktopChrome::GtkDesktopChrome(std::function<GtkWindow*()> mainWindow, std::function<WebKitWebView*()> mainWebView)
    : mainWebView_(std::move(mainWebView)), shell_(mainWindow), menuBar_(shell_, mainWindow), alerts_(mainWindow) {}

void GtkDesktopChrome::setMainWebViewUIHandlers(WebViewUIHandlers handlers) {
  if (WebKitWebView* view = mainWebView_ ? mainWebView_() : nullptr) connectWebViewUI(view, std::move(handlers));
}

void GtkDesktopChrome::attachMainWindow(GtkWindow* window, GtkWidget* contentBox) {
  menuBar_.attach(window, contentBox);
}

}  // namespace zq
