// The application shell over GTK: its windows are the process's toplevel windows. Activity follows
// the keyboard focus of those windows; hiding puts the shown ones away until the next activation.
#pragma once

#include "platform/application_shell.h"

#include <gtk/gtk.h>

#include <vector>

namespace zq {

class GtkApplicationShell : public ApplicationShell {
 public:
  // `mainWindow` is null until the main window exists.
  explicit GtkApplicationShell(std::function<GtkWindow*()> mainWindow);
  ~GtkApplicationShell() override;

  void activate() override;
  void hide() override;
  bool isActive() const override;
  bool hasVisibleWindows() const override;
  void orderFrontFirstMainWindow() override;
  void beep() override;
  void showAboutPanel(const std::string& name, const std::string& version) override;
  void setBecameActiveHandler(std::function<void()> handler) override;

  // The application's own windows on screen or put away: toplevel, normal, not off-screen.
  static std::vector<GtkWindow*> applicationWindows();
  static bool isMinimised(GtkWindow* window);
  // The window that holds the keyboard focus, if it is one of ours.
  static GtkWindow* activeWindow();

 private:
  static gboolean onFocusChange(GSignalInvocationHint*, guint, const GValue*, gpointer self);
  void scheduleRecheck();
  void becameActive();

  std::function<GtkWindow*()> mainWindow_;
  std::function<void()> becameActive_;
  std::vector<GtkWindow*> hidden_;  // referenced until shown again
  GtkWidget* about_ = nullptr;
  bool active_ = false;
  guint recheck_ = 0;
  gulong focusInHook_ = 0, focusOutHook_ = 0;
};

}  // namespace zq
