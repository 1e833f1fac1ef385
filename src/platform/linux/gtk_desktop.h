// The desktop over GTK 3 and WebKitGTK.
#pragma once

#include "platform/desktop.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_folder_chooser.h"
#include "platform/linux/gtk_main_window.h"
#include "platform/linux/launcher_entry_badge.h"
#include "platform/linux/libnotify_notification_center.h"
#include "platform/linux/webkit_web_view.h"

#include <memory>

namespace zq {

class SettingsStore;

class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(SettingsStore& settings);
  void setDarkAppearance() override;
  bool prefersDarkAppearance() const override;
  MainWindow& buildMainWindow() override;
  WebView& buildWebView(MainWindow& window, WebViewSetup setup) override;
  void purgeWebCaches() override;
  void setBridgeOrigin(const std::string& origin) override;
  void quitMainLoop() override;
  void fetch(const std::string& url,
             std::function<void(std::optional<std::string> body, std::string error)> done) override;
  void showMessage(const std::string& title, const std::string& text) override;
  FolderChooser& folderChooser() override { return folderChooser_; }
  FolderChooser& freeStandingFolderChooser() override { return freeStandingFolderChooser_; }
  Clipboard& clipboard() override { return clipboard_; }
  NotificationCenter& notificationCenter() override { return notifications_; }
  DockBadge& dockBadge() override { return badge_; }
  void openExternalURI(const std::string& uri) override;

 private:
  SettingsStore& settings_;
  GtkFolderChooser folderChooser_;
  GtkFolderChooser freeStandingFolderChooser_;
  GtkClipboardReader clipboard_;
  LibnotifyNotificationCenter notifications_;
  LauncherEntryBadge badge_;
  std::unique_ptr<GtkMainWindow> window_;
  std::unique_ptr<WebKitWebViewHost> webView_;
};

}  // namespace zq
