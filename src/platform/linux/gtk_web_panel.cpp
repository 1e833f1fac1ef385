/*
 * Opens a top-level window around one web view and starts loading the given address at once. The
 * panel keeps its own references to the window, view and content manager, so the pointers stay
 * valid between the user closing the window and the destructor. Signal handlers that carry the
 * panel as their data pass closing and failed loads on to the callbacks in setup_.
 */
#include "platform/linux/gtk_web_panel.h"

#include "platform/linux/host_web_context.h"
#include "platform/linux/webkit_page_policies.h"
#include "platform/linux/webkit_ui_delegate.h"

namespace zq {

GtkWebPanel::GtkWebPanel(WebPanelSetup setup) : setup_(std::move(setup)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), setup_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), setup_.width, setup_.height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);

  contentManager_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", hostWebContext(), "user-content-manager",
                                       contentManager_, nullptr));
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  connectWebViewUI(view_, setup_.ui);
  connectSilentPageAnswers(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  webkit_web_view_load_uri(view_, setup_.url.c_str());
}

GtkWebPanel::~GtkWebPanel() {
  // Handlers go first: destroying the window below would otherwise run onDestroy and report
  // onClosed for a panel that is already being deleted.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  if (!destroyed_) gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(contentManager_);
}

void GtkWebPanel::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  // Set before the callback, so that the destructor does not destroy the window a second time.
  self->destroyed_ = true;
  if (self->setup_.onClosed) self->setup_.onClosed();
}

gboolean GtkWebPanel::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  // Only failures before the commit are reported; after WEBKIT_LOAD_COMMITTED the new page has
  // already begun to replace the old one.
  bool provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
  if (provisional && self->setup_.onProvisionalFailure) {
    self->setup_.onProvisionalFailure(uri ? uri : "", error && error->message ? error->message : "");
  }
  return TRUE;  // no WebKit error page: the panel keeps what it showed
}

}  // namespace zq
