// The main window over GTK 3: dark, 1200 x 800 centred, never smaller than 900 x 600, hidden (not
// destroyed) when closed, its frame remembered in the settings (MainWindowFrame).
#pragma once

#include "platform/desktop.h"

#include <gtk/gtk.h>

namespace zq {

class SettingsStore;

class GtkMainWindow : public MainWindow {
 public:
  explicit GtkMainWindow(SettingsStore& settings);
  void present() override;
  void hide() override;
  bool isVisible() const override;
  GtkWidget* widget() const { return window_; }
  GtkWidget* contentBox() const { return content_; }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self);
  void saveFrame();
  SettingsStore& settings_;
  GtkWidget* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  unsigned saveSource_ = 0;
};

}  // namespace zq
