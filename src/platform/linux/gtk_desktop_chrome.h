// The desktop citizen's services over GTK, X11 and the StatusNotifier protocol.
#pragma once

#include "platform/desktop_chrome.h"
#include "platform/linux/appindicator_status_item.h"
#include "platform/linux/gtk_alerts.h"
#include "platform/linux/gtk_application_shell.h"
#include "platform/linux/gtk_menu_bar.h"
#include "platform/linux/x11_global_hot_key.h"

#include <webkit2/webkit2.h>

namespace zq {

class GtkDesktopChrome : public DesktopChrome {
 public:
  // Both answer null until the main window and the main web view exist.
  GtkDesktopChrome(std::function<GtkWindow*()> mainWindow, std::function<WebKitWebView*()> mainWebView);

  ApplicationShell& applicationShell() override { return shell_; }
  MenuBar& menuBar() override { return menuBar_; }
  StatusItem& statusItem() override { return statusItem_; }
  GlobalHotKey& globalHotKey() override { return hotKey_; }
  Alerts& alerts() override { return alerts_; }
  FileOpenPanel& fileOpenPanel() override { return filePanel_; }
  void setMainWebViewUIHandlers(WebViewUIHandlers handlers) override;

  // The main window has been built: the menu bar goes to the top of its content.
  void attachMainWindow(GtkWindow* window, GtkWidget* contentBox);

 private:
  std::function<WebKitWebView*()> mainWebView_;
  GtkApplicationShell shell_;
  GtkMenuBarHost menuBar_;
  AppIndicatorStatusItem statusItem_;
  X11GlobalHotKey hotKey_;
  GtkAlerts alerts_;
  GtkFileOpenPanel filePanel_;
};

}  // namespace zq
