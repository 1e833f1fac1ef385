// The desktop citizen's services: the application shell, the menu bar, the status item, the
// global hot key, alerts, the file panel and the main web view's dialogs. A desktop backend that
// offers them hands them over in HostPlatform.
#pragma once

#include "platform/alerts.h"
#include "platform/application_shell.h"
#include "platform/global_hot_key.h"
#include "platform/menu_bar.h"
#include "platform/status_item.h"
#include "platform/web_view_ui.h"

namespace zq {

class DesktopChrome {
 public:
  virtual ~DesktopChrome() = default;
  // Each object lives as long as the backend.
  virtual ApplicationShell& applicationShell() = 0;
  virtual MenuBar& menuBar() = 0;
  virtual StatusItem& statusItem() = 0;
  virtual GlobalHotKey& globalHotKey() = 0;
  virtual Alerts& alerts() = 0;
  virtual FileOpenPanel& fileOpenPanel() = 0;
  // The answers of the main web view (once it exists) to alerts, file inputs and new windows.
  virtual void setMainWebViewUIHandlers(WebViewUIHandlers handlers) = 0;
};

}  // namespace zq
