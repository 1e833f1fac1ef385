/*
 * Shows a native GTK dialog for picking one folder and reports the result through a callback.
 * chooseFolder returns at once, and onResponse finishes the work when the user answers. Between
 * the two, the dialog and the heap-allocated callback belong to the pending response, so the
 * chooser object itself is not needed any more.
 */
#include "platform/linux/gtk_folder_chooser.h"

#include <memory>

namespace zq {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// Takes back ownership of the callback, which is freed on return. Cancelling, closing or a missing
// filename all leave `path` empty, so `done` runs in every case.
void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = filename;
      g_free(filename);
    }
  }
  // Drops the reference from chooseFolder before the callback runs, so `done` can open another
  // chooser.
  g_object_unref(dialog);
  (*done)(path);
}

}  // namespace

GtkFolderChooser::GtkFolderChooser(std::function<GtkWindow*()> parent, std::string confirmLabel)
    : parent_(std::move(parent)), confirmLabel_(std::move(confirmLabel)) {}

void GtkFolderChooser::chooseFolder(std::function<void(std::optional<std::string>)> done) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("选择文件夹", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                  confirmLabel_.empty() ? nullptr : confirmLabel_.c_str(), nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
  // The dialog holds its own reference until the response, which hands it back.
  g_signal_connect(chooser, "response", G_CALLBACK(onResponse), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace zq
