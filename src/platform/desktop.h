// What the core needs of the desktop: the main window, the main web view, appearance, quitting and
// the services behind the bridge (folder choosers, clipboard, notifications, badge, external opens).
// platform/linux implements it over GTK 3 and WebKitGTK.
#pragma once

#include "platform/clipboard.h"
#include "platform/dock_badge.h"
#include "platform/folder_chooser.h"
#include "platform/notification_center.h"
#include "platform/web_view.h"
#include "support/json_fwd.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void present() = 0;  // show, de-iconify and raise
  virtual void hide() = 0;     // ordered out, not closed
  virtual bool isVisible() const = 0;
};

struct UserScript {
  std::string source;
  bool atDocumentStart = false;  // else at document end
  bool mainFrameOnly = false;
};

struct WebViewSetup {
  std::vector<UserScript> userScripts;
  std::vector<std::string> messageNames;  // script-message names, registered in this order
  // A message from the page: its name and body (absent when the body has no JSON form).
  std::function<void(const std::string& name, const std::optional<Json>& body)> onScriptMessage;
  // A navigation failed before it committed: the address it was loading and the error's text.
  std::function<void(const std::string& failingURL, const std::string& error)> onProvisionalFailure;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void setDarkAppearance() = 0;
  virtual bool prefersDarkAppearance() const = 0;
  virtual MainWindow& buildMainWindow() = 0;
  virtual WebView& buildWebView(MainWindow& window, WebViewSetup setup) = 0;
  // Removes the web views' disk and memory caches; cookies and other site data stay.
  virtual void purgeWebCaches() = 0;
  // Only this origin may use the bridge ("scheme://host:port", or "file://" for file pages).
  virtual void setBridgeOrigin(const std::string& origin) = 0;
  // Ends the main loop (after the caller's clean-up).
  virtual void quitMainLoop() = 0;
  // The deadline of a fetch made through fetch() below.
  static constexpr double kFetchTimeoutSeconds = 15;
  // Fetches an address with the bounds of every fetch (UrlFetcher::kMaxBodyBytes, within
  // kFetchTimeoutSeconds). `digest` turns a successful (2xx) body into its result on the fetch's
  // thread, so a large body is never decoded or parsed on the main loop; `done` then runs on the
  // main thread with that result, or with the error text.
  virtual void fetch(const std::string& url, std::function<std::string(std::string body)> digest,
                     std::function<void(std::optional<std::string> result, std::string error)> done) = 0;
  // A message box that does not block the main loop.
  virtual void showMessage(const std::string& title, const std::string& text) = 0;

  // Bridge services. Each object lives as long as the desktop.
  // Folder chooser attached to the main window, confirm button kChooseFolderConfirmLabel.
  virtual FolderChooser& folderChooser() = 0;
  // Free-standing folder chooser (no parent window, never modal); several may be open at once.
  virtual FolderChooser& freeStandingFolderChooser() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual NotificationCenter& notificationCenter() = 0;
  virtual DockBadge& dockBadge() = 0;
  // Hands an address to the user's default application for its scheme; returns at once and the
  // outcome is not reported. Never goes through a shell.
  virtual void openExternalURI(const std::string& uri) = 0;
};

}  // namespace zq
