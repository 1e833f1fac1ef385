// Folder choosers over GTK: one folder, no files. Each call opens its own chooser, so several may
// be open at once.
#pragma once

#include "platform/folder_chooser.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace zq {

class GtkFolderChooser : public FolderChooser {
 public:
  // `parent` gives the window to attach to (null: free-standing, not modal); an empty
  // `confirmLabel` keeps GTK's own.
  GtkFolderChooser(std::function<GtkWindow*()> parent, std::string confirmLabel);
  void chooseFolder(std::function<void(std::optional<std::string>)> done) override;

 private:
  std::function<GtkWindow*()> parent_;
  std::string confirmLabel_;
};

}  // namespace zq
