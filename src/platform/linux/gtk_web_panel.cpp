#include "platform/linux/gtk_web_panel.h"

#include <vector>

namespace zq {

GtkWebPanel::GtkWebPanel(WebPanelSetup setup) : setup_(std::move(setup)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), setup_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), setup_.width, setup_.height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);

  contentManager_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                       "user-content-manager", contentManager_, nullptr));
  g_object_ref_sink(view_);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
  connectSilentPageAnswers(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  webkit_web_view_load_uri(view_, setup_.url.c_str());
}

GtkWebPanel::~GtkWebPanel() {
  alerts_.closeAll();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  if (!destroyed_) gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(contentManager_);
}

void GtkWebPanel::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  self->destroyed_ = true;
  self->alerts_.closeAll();
  if (self->setup_.onClosed) self->setup_.onClosed();
}

gboolean GtkWebPanel::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  bool provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
  if (provisional && self->setup_.onProvisionalFailure) {
    self->setup_.onProvisionalFailure(uri ? uri : "", error && error->message ? error->message : "");
  }
  return TRUE;  // no WebKit error page: the panel keeps what it showed
}

GtkWidget* GtkWebPanel::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && *uri && self->setup_.ui.newWindow) {
    NewWindowRequest newWindow;
    newWindow.url = uri;
    newWindow.userLinkActivation =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    self->setup_.ui.newWindow(newWindow);
  }
  return nullptr;  // never a window inside the application
}

gboolean GtkWebPanel::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT || !self->setup_.ui.alert) {
    return FALSE;
  }
  self->setup_.ui.alert(webkit_script_dialog_get_message(dialog), self->alerts_.hold(dialog));
  return TRUE;
}

gboolean GtkWebPanel::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebPanel*>(data);
  if (!self->setup_.ui.openPanel) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  g_object_ref(request);
  bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  self->setup_.ui.openPanel(multiple, [request](std::optional<std::vector<std::string>> paths) {
    if (paths && !paths->empty()) {
      std::vector<const char*> list;
      for (const auto& path : *paths) list.push_back(path.c_str());
      list.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, list.data());
    } else {
      webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
  });
  return TRUE;
}

}  // namespace zq
