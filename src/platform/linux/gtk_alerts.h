// Alerts and the file panel over GTK. Alerts are modal message dialogs over the main window (when
// it is shown); the file panel is a free-standing file chooser. Each window carries a role
// ("zq-alert", "zq-quit-prompt", "zq-file-panel") that tells it apart on the desktop.
#pragma once

#include "platform/alerts.h"

#include <gtk/gtk.h>

namespace zq {

class GtkAlerts : public Alerts {
 public:
  explicit GtkAlerts(std::function<GtkWindow*()> mainWindow);
  void showAlert(const std::string& message, const std::string& button, std::function<void()> dismissed) override;
  void showWarning(const std::string& message, const std::string& informative, const std::string& first,
                   const std::string& second, std::function<void(int)> chosen) override;

 private:
  GtkWindow* parent() const;
  std::function<GtkWindow*()> mainWindow_;
};

class GtkFileOpenPanel : public FileOpenPanel {
 public:
  void chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) override;
};

}  // namespace zq
