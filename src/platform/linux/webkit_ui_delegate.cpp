/*
 * Routes a view's script dialogs, file choosers and new-window requests to handlers stored as data
 * on the view object. Each signal looks the handlers up when it fires, so a replaced set takes
 * effect without reconnecting. Alerts and file choosers may be answered after the signal has
 * returned, through a completion that holds its own reference to the WebKit object.
 */
#include "platform/linux/webkit_ui_delegate.h"

#include <memory>

namespace zq {
namespace {

constexpr const char* kHandlersKey = "zq-ui-handlers";

// Null until connectWebViewUI() has stored a set for the view.
WebViewUIHandlers* handlersOf(WebKitWebView* view) {
  return static_cast<WebViewUIHandlers*>(g_object_get_data(G_OBJECT(view), kHandlersKey));
}

gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      WebViewUIHandlers* handlers = handlersOf(view);
      if (!handlers || !handlers->alert) return TRUE;  // answered at once, nothing shown
      // The page waits until the alert has been dismissed.
      webkit_script_dialog_ref(dialog);
      // The completion gives back the reference taken above, so the handler must call it exactly
      // once: without a call the page keeps waiting, and a second would use a reference already
      // given up.
      handlers->alert(webkit_script_dialog_get_message(dialog), [dialog] {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
      });
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return TRUE;  // no text set: the page's prompt() answers null
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
  }
  return TRUE;
}

gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  WebViewUIHandlers* handlers = handlersOf(view);
  if (!handlers || !handlers->openPanel) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  // Keeps the request alive until the completion runs, which may be long after this signal
  // returns. The completion releases it, so it too must be called exactly once.
  g_object_ref(request);
  handlers->openPanel(webkit_file_chooser_request_get_select_multiple(request),
                      [request](std::optional<std::vector<std::string>> paths) {
                        // No answer and an empty list both count as a cancelled choice.
                        if (paths && !paths->empty()) {
                          std::vector<const gchar*> files;
                          for (const auto& path : *paths) files.push_back(path.c_str());
                          // WebKit expects a null-terminated array. Its entries borrow the strings
                          // of `paths`, which outlives the call.
                          files.push_back(nullptr);
                          webkit_file_chooser_request_select_files(request, files.data());
                        } else {
                          webkit_file_chooser_request_cancel(request);
                        }
                        g_object_unref(request);
                      });
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  WebViewUIHandlers* handlers = handlersOf(view);
  if (!handlers || !handlers->newWindow || !action) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A window.open() inside a click handler has the user's gesture but is no link click, so it does
  // not count as a user's link activation.
  NewWindowRequest newWindow;
  newWindow.url = uri ? uri : "";
  // A link that script clicks, in any frame, is a link click too: only the user's gesture makes it
  // the user's.
  newWindow.userLinkActivation =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  handlers->newWindow(newWindow);
  return nullptr;  // never a view: the script's window.open gets null
}

}  // namespace

void connectWebViewUI(WebKitWebView* view, WebViewUIHandlers handlers) {
  // Read before the new set is stored; afterwards it would be true even for the first call, and no
  // signal would be connected.
  bool connected = handlersOf(view) != nullptr;
  // Storing under the same key deletes the former set through its destroy function.
  g_object_set_data_full(G_OBJECT(view), kHandlersKey, new WebViewUIHandlers(std::move(handlers)),
                         [](gpointer data) { delete static_cast<WebViewUIHandlers*>(data); });
  if (connected) return;
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onRunFileChooser), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
}

}  // namespace zq
