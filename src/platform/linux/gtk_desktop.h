// The desktop over GTK 3 and WebKitGTK.
#pragma once

#include "platform/desktop.h"
#include "platform/desktop_chrome.h"
#include "platform/host_platform.h"
#include "platform/linux/gio_workspace.h"
#include "platform/linux/gtk_browser_window.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_desktop_chrome.h"
#include "platform/linux/gtk_folder_chooser.h"
#include "platform/linux/gtk_main_window.h"
#include "platform/linux/launcher_entry_badge.h"
#include "platform/linux/libnotify_notification_center.h"
#include "platform/linux/media_module_loader.h"
#include "platform/linux/pixbuf_image_codec.h"
#include "platform/linux/soup_url_fetcher.h"
#include "platform/linux/webkit_sign_in_cookies.h"
#include "platform/linux/webkit_web_view.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/platform_services.h"

#include <memory>
#include <optional>

namespace zq {

class SettingsStore;

// One object serves both interfaces: window and page calls come in through Desktop, and the image,
// speech and desktop actions through PlatformServices. The service accessors return references to
// members held by value, so each call gives the same object, and a reference must not be used
// after this desktop is gone. Member order matters here, because C++ constructs members from top
// to bottom and destroys them from bottom to top.
class GtkDesktop : public Desktop, public PlatformServices {
 public:
  // Keeps a reference to `settings`, not a copy, so the store must outlive the desktop.
  explicit GtkDesktop(SettingsStore& settings);
  // This desktop with every service it offers.
  HostPlatform hostPlatform();
  void setDarkAppearance() override;
  bool prefersDarkAppearance() const override;
  MainWindow& buildMainWindow() override;
  WebView& buildWebView(MainWindow& window, WebViewSetup setup) override;
  void purgeWebCaches() override;
  void setBridgeOrigin(const std::string& origin) override;
  void quitMainLoop() override;
  // The optional lets `done` tell a missing result from an empty one.
  void fetch(const std::string& url, std::function<std::string(std::string body)> digest,
             std::function<void(std::optional<std::string> result, std::string error)> done) override;
  void showMessage(const std::string& title, const std::string& text) override;
  FolderChooser& folderChooser() override { return folderChooser_; }
  // Same class as folderChooser(); the two differ only in the parent window and confirm label
  // given at construction. Without a parent the dialog is not modal.
  FolderChooser& freeStandingFolderChooser() override { return freeStandingFolderChooser_; }
  Clipboard& clipboard() override { return clipboard_; }
  NotificationCenter& notificationCenter() override { return notifications_; }
  DockBadge& dockBadge() override { return badge_; }
  void openExternalURI(const std::string& uri) override;
  // The services of the image, speech and desktop actions.
  ImageCodec& imageCodec() override { return imageCodec_; }
  TextRecognizer& textRecognizer() override { return textRecognizer_; }
  SpeechService& speechService() override { return speech_; }
  Workspace& workspace() override { return workspace_; }
  ScreenCaptureAccess& screenCaptureAccess() override { return screenCapture_; }
  UrlFetcher& urlFetcher() override { return urlFetcher_; }

 private:
  SettingsStore& settings_;
  GtkFolderChooser folderChooser_;
  GtkFolderChooser freeStandingFolderChooser_;
  GtkClipboardReader clipboard_;
  LibnotifyNotificationCenter notifications_;
  LauncherEntryBadge badge_;
  PixbufImageCodec imageCodec_;
  // Stands above textRecognizer_ and speech_, so it is constructed before both and destroyed after
  // both. Keep that order.
  MediaModule media_;
  LazyTextRecognizer textRecognizer_;
  LazySpeechService speech_;
  GioWorkspace workspace_;
  X11ScreenCaptureAccess screenCapture_;
  SoupUrlFetcher urlFetcher_;
  WebKitSignInCookies signInCookies_;
  // Null until a window is assigned, so check it before use.
  std::unique_ptr<GtkMainWindow> window_;
  std::unique_ptr<WebKitWebViewHost> webView_;
  // The cookie store made private for WebKit; none: cookies stay in memory.
  std::optional<std::string> cookieStore_;
  // Its window and web view callbacks may answer null. Declared below window_ and webView_, so it
  // is destroyed while both still exist.
  GtkDesktopChrome chrome_;
  // Last member, hence the first one destroyed.
  GtkWebWindows webWindows_;
};

}  // namespace zq
