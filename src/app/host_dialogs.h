// The host's answers to the main web view's script alerts, file inputs and new-window requests.
// No web view or window is ever created for a new-window request: a link the user activated
// leaves through the external-link guard, anything else is logged as blocked.
#pragma once

#include "platform/web_view_ui.h"
#include "support/logger.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class Alerts;
class EventLoop;
class FileOpenPanel;

class HostDialogs {
 public:
  struct Services {
    EventLoop& loop;
    Alerts& alerts;
    FileOpenPanel& panel;
    std::function<void(const std::string& url)> openExternalGuarded;
    Logger log;
  };
  explicit HostDialogs(Services services);

  WebViewUIHandlers handlers();

  void runJavaScriptAlertPanel(const std::string& message, std::function<void()> done);
  void runOpenPanel(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done);
  void createWebView(const NewWindowRequest& request);

  // Only web and mail addresses leave the application through a link.
  static bool isExternalLinkScheme(const std::string& url);

 private:
  EventLoop& loop_;
  Alerts& alerts_;
  FileOpenPanel& panel_;
  std::function<void(const std::string&)> openExternalGuarded_;
  Logger log_;
};

}  // namespace zq
