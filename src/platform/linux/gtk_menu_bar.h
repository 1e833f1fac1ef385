// The menu bar over GTK, at the top of the main window. Shortcuts of the application's commands
// are window accelerators; editing shortcuts are only shown, so the keys reach the focused widget
// (the web view's editor, a text field) untouched. The standard commands act on the main window
// and its focused widget.
#pragma once

#include "platform/linux/gtk_application_shell.h"
#include "platform/menu_bar.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <vector>

namespace zq {

class GtkMenuBarHost : public MenuBar {
 public:
  GtkMenuBarHost(GtkApplicationShell& shell, std::function<GtkWindow*()> mainWindow);
  ~GtkMenuBarHost() override;

  void install(const std::vector<MenuSpec>& menus, std::function<void(MenuCommand)> onCommand) override;
  void setChecked(MenuCommand command, bool checked) override;

  // Places the bar at the top of the main window's content box (once the window exists).
  void attach(GtkWindow* window, GtkWidget* contentBox);

 private:
  struct Target {
    GtkMenuBarHost* host;
    MenuCommand command;
  };
  static void onActivate(GtkMenuItem*, gpointer target);
  static void onWindowsMenuShown(GtkWidget* menu, gpointer self);
  static gboolean onKeyLeftUnhandled(GtkWidget*, GdkEventKey* event, gpointer self);
  void perform(MenuCommand command);
  void performEdit(MenuCommand command);
  void placeBar();

  GtkApplicationShell& shell_;
  std::function<GtkWindow*()> mainWindow_;
  std::function<void(MenuCommand)> onCommand_;
  GtkWidget* bar_ = nullptr;
  GtkAccelGroup* accelGroup_ = nullptr;
  GtkWindow* window_ = nullptr;
  GtkWidget* content_ = nullptr;
  std::map<MenuCommand, GtkWidget*> items_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::vector<GtkWidget*> windowItems_;  // the window list at the end of the windows menu
  struct ShownOnlyKey {
    guint keyval;  // lower case
    GdkModifierType modifiers;
    MenuCommand command;
  };
  std::vector<ShownOnlyKey> shownOnlyKeys_;
  bool settingMark_ = false;
};

}  // namespace zq
