// A web panel over GTK 3 and WebKitGTK: a plain centred window with one web view (a content
// manager of its own, so no bridge; the default web context, so the host's cookies). Its pages'
// alerts, file inputs and new-window requests get the application's answers (WebPanelSetup::ui).
#pragma once

#include "platform/browser_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace zq {

class GtkWebPanel : public WebPanel {
 public:
  explicit GtkWebPanel(WebPanelSetup setup);
  ~GtkWebPanel() override;

 private:
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  WebPanelSetup setup_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  bool destroyed_ = false;
};

}  // namespace zq
