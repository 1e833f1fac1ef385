/*
 * Shows alerts, warnings and the file chooser as GTK dialogs without blocking: each method
 * presents its dialog and returns, and the answer arrives later through a callback.
 * connectResponse carries that answer for all three, running the callback once and then destroying
 * the dialog. The callers only translate the response into what their own callback expects.
 */
#include "platform/linux/gtk_alerts.h"

#include "platform/linux/gtk_message_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace zq {
namespace {

constexpr int kFirstButton = 1;
constexpr int kSecondButton = 2;
// Runs `callback` once, at the dialog's first response, then destroys the dialog.
void connectResponse(GtkWidget* dialog, std::function<void(GtkDialog*, int)> callback) {
  using Callback = std::function<void(GtkDialog*, int)>;
  // The heap copy of the callback belongs to the signal connection, whose notify function deletes
  // it when the connection goes away with the dialog.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* run = static_cast<Callback*>(data);
        if (!*run) return;
        // Moved out before it runs, so a second response arriving during the callback finds an
        // empty function and is ignored.
        Callback callback = std::move(*run);
        *run = nullptr;
        callback(d, response);
        // Destroyed only after the callback, which may still read the dialog, as chooseFiles does
        // for the names.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Callback(std::move(callback)), +[](gpointer data, GClosure*) { delete static_cast<Callback*>(data); },
      GConnectFlags(0));
}

}  // namespace

GtkAlerts::GtkAlerts(std::function<GtkWindow*()> mainWindow) : mainWindow_(std::move(mainWindow)) {}

// A hidden main window counts as none, so the dialog then has no parent.
GtkWindow* GtkAlerts::parent() const {
  GtkWindow* main = mainWindow_ ? mainWindow_() : nullptr;
  return main && gtk_widget_get_visible(GTK_WIDGET(main)) ? main : nullptr;
}

void GtkAlerts::showAlert(const std::string& message, const std::string& button, std::function<void()> dismissed) {
  GtkWindow* owner = parent();
  GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, nullptr);
  const bool inTextView = setDialogText(GTK_MESSAGE_DIALOG(dialog), DialogText::Primary, message, owner);
  gtk_window_set_role(GTK_WINDOW(dialog), "zq-alert");
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), kFirstButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
  // The button has the focus, as with a short message: Return and Space answer the alert.
  if (inTextView) gtk_widget_grab_focus(ok);
  connectResponse(dialog, [dismissed = std::move(dismissed)](GtkDialog*, int) {
    if (dismissed) dismissed();
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkAlerts::showWarning(const std::string& message, const std::string& informative, const std::string& first,
                            const std::string& second, std::function<void(int)> chosen) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "zq-quit-prompt");
  // The text goes in through %s, so a percent sign in it is not read as a format directive.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  // The default button goes last, where this desktop puts the affirmative one.
  gtk_dialog_add_button(GTK_DIALOG(dialog), second.c_str(), kSecondButton);
  gtk_dialog_add_button(GTK_DIALOG(dialog), first.c_str(), kFirstButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButton);
  // Response 1 becomes 0, the first choice; response 2 and GTK's negative codes for a closed
  // dialog become 1.
  connectResponse(dialog, [chosen = std::move(chosen)](GtkDialog*, int response) {
    if (chosen) chosen(response == kFirstButton ? 0 : 1);  // Escape or the close box: the second
  });
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkFileOpenPanel::chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new("选择文件", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                                   GTK_RESPONSE_CANCEL, "打开", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_role(GTK_WINDOW(chooser), "zq-file-panel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  connectResponse(chooser, [done = std::move(done)](GtkDialog* dialog, int response) {
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> files;
      // The list and the names in it belong to the caller, so each name is freed in the loop, kept
      // or not, and the list after it.
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* l = names; l; l = l->next) {
        // A file input is never satisfied with a folder.
        struct stat st {};
        auto* name = static_cast<char*>(l->data);
        // stat follows symbolic links, so a link to a folder is left out too, as is a name that no
        // longer exists.
        if (::stat(name, &st) == 0 && !S_ISDIR(st.st_mode)) files.emplace_back(name);
        g_free(name);
      }
      g_slist_free(names);
      // When no file remains, paths stays without a value and the caller sees the same result as
      // for a cancel.
      if (!files.empty()) paths = std::move(files);
    }
    if (done) done(std::move(paths));
  });
  gtk_window_present(GTK_WINDOW(chooser));
}

}  // namespace zq
