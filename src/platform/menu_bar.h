// The application's menu bar as the core describes it. The platform builds it, performs the
// standard commands (editing, window, hide) on whatever has the focus, and hands the
// application's own commands back to the core.
#pragma once

#include "platform/key_chord.h"

#include <functional>
#include <string>
#include <vector>

namespace zq {

enum class MenuCommand {
  // Handled by the application (the core).
  About,
  Settings,
  Quit,
  LaunchAtLogin,
  NewChat,
  // Standard commands the platform performs itself.
  Hide,
  HideOthers,
  ShowAll,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  ToggleFullScreen,
};

struct MenuEntry {
  bool separator = false;
  std::string title;
  MenuCommand command = MenuCommand::About;
  KeyChord shortcut;
  // The shortcut is shown but left to the focused widget, which handles the key itself (editing
  // keys must reach the web view and text fields).
  bool shortcutShownOnly = false;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
};

struct MenuSpec {
  std::string title;
  std::vector<MenuEntry> entries;
  bool listsWindows = false;  // the platform lists the open windows at its end
};

class MenuBar {
 public:
  virtual ~MenuBar() = default;
  // Builds the bar (once). `onCommand` receives the application's own commands, on the main
  // thread.
  virtual void install(const std::vector<MenuSpec>& menus, std::function<void(MenuCommand)> onCommand) = 0;
  // The check mark of a checkable entry.
  virtual void setChecked(MenuCommand command, bool checked) = 0;
};

}  // namespace zq
