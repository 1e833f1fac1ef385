// The menu bar: the application, file, edit and window menus, and the application's own commands
// behind them (new conversation, settings, about, start at login, quit).
#pragma once

#include "platform/menu_bar.h"

#include <functional>
#include <string>
#include <vector>

namespace zq {

class ApplicationShell;
class WebView;

class MainMenu {
 public:
  struct Services {
    MenuBar& bar;
    ApplicationShell& shell;
    std::function<WebView*()> webView;
    std::function<void()> quit;
    std::string version;     // shown in the about panel
    std::string executable;  // what the start-at-login entry runs
  };
  explicit MainMenu(Services services);

  // The bar, its check mark showing whether start at login is on.
  static std::vector<MenuSpec> model(bool launchAtLoginEnabled);

  // Builds the bar once, with the start-at-login state of this moment.
  void setupMainMenu();
  void newChatFromMenu();
  void openSettingsPage();
  void showAboutPanel();
  void toggleLaunchAtLogin();

 private:
  void perform(MenuCommand command);
  void bringForwardAndRun(const char* uiScript);

  MenuBar& bar_;
  ApplicationShell& shell_;
  std::function<WebView*()> webView_;
  std::function<void()> quit_;
  std::string version_;
  std::string executable_;
};

}  // namespace zq
