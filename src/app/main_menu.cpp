/*
 * Describes the menu bar as plain data and turns the commands chosen in it into actions.
 * setupMainMenu gives the platform bar the model together with a callback into perform, which
 * routes the application's own commands and leaves the rest to the platform. New chat and settings
 * share one path: raise the window, then run a script in the page. Whether start at login is on is
 * kept on disk, not here; the bar's check mark is set from it at install and again after each
 * toggle.
 */
#include "app/main_menu.h"

#include "app/launch_agent.h"
#include "app/ui_commands.h"
#include "platform/application_shell.h"

namespace zq {
namespace {

MenuEntry item(std::string title, MenuCommand command, KeyChord shortcut = {}) {
  MenuEntry entry;
  entry.title = std::move(title);
  entry.command = command;
  entry.shortcut = std::move(shortcut);
  return entry;
}

MenuEntry separator() {
  MenuEntry entry;
  entry.separator = true;
  return entry;
}

// Editing keys belong to the focused widget; the menu only names them.
MenuEntry editItem(std::string title, MenuCommand command, KeyChord shortcut) {
  MenuEntry entry = item(std::move(title), command, std::move(shortcut));
  entry.shortcutShownOnly = true;
  return entry;
}

// Takes the entry by value, so it can wrap a call to item() directly inside the menu lists below.
MenuEntry disabled(MenuEntry entry) {
  entry.enabled = false;
  return entry;
}

}  // namespace

// The bar and the shell are held by reference and must outlive this object; the other services are
// moved in and owned.
MainMenu::MainMenu(Services services)
    : bar_(services.bar),
      shell_(services.shell),
      webView_(std::move(services.webView)),
      quit_(std::move(services.quit)),
      version_(std::move(services.version)),
      executable_(std::move(services.executable)) {}

std::vector<MenuSpec> MainMenu::model(bool launchAtLoginEnabled) {
  // Built apart from the list because item() sets neither checkable nor checked. It is then copied
  // in as the last entry of the application menu.
  MenuEntry launchAtLogin = item("开机自动启动", MenuCommand::LaunchAtLogin);
  launchAtLogin.checkable = true;
  launchAtLogin.checked = launchAtLoginEnabled;
  // Command becomes Control, Option becomes Alt, and Command+Control+F (full screen) becomes F11.
  // Hiding other applications and showing them all mean nothing here: they stay, disabled.
  MenuSpec application{"Zoqen人工智能",
                       {item("关于Zoqen人工智能", MenuCommand::About), separator(),
                        item("设置…", MenuCommand::Settings, {",", kModControl}), separator(),
                        item("退出", MenuCommand::Quit, {"q", kModControl}), separator(),
                        item("隐藏Zoqen人工智能", MenuCommand::Hide, {"h", kModControl}),
                        disabled(item("隐藏其他", MenuCommand::HideOthers, {"h", kModControl | kModAlt})),
                        disabled(item("全部显示", MenuCommand::ShowAll)), separator(), launchAtLogin}};
  MenuSpec file{"文件",
                {item("新建对话", MenuCommand::NewChat, {"n", kModControl}), separator(),
                 item("关闭窗口", MenuCommand::CloseWindow, {"w", kModControl})}};
  MenuSpec edit{
      "编辑",
      {editItem("撤销", MenuCommand::Undo, {"z", kModControl}),
       editItem("重做", MenuCommand::Redo, {"z", kModControl | kModShift}), separator(),
       editItem("剪切", MenuCommand::Cut, {"x", kModControl}), editItem("复制", MenuCommand::Copy, {"c", kModControl}),
       editItem("粘贴", MenuCommand::Paste, {"v", kModControl}),
       editItem("全选", MenuCommand::SelectAll, {"a", kModControl})}};
  MenuSpec window{"窗口",
                  {item("最小化", MenuCommand::Minimize, {"m", kModControl}),
                   item("进入全屏幕", MenuCommand::ToggleFullScreen, {"F11", 0})},
                  true};
  return {application, file, edit, window};
}

// The installed callback captures this object, so the menu must stay alive for as long as the bar
// can report a command.
void MainMenu::setupMainMenu() {
  bar_.install(model(LaunchAgent::isEnabled()), [this](MenuCommand command) { perform(command); });
}

void MainMenu::perform(MenuCommand command) {
  switch (command) {
    case MenuCommand::About: showAboutPanel(); break;
    case MenuCommand::Settings: openSettingsPage(); break;
    case MenuCommand::NewChat: newChatFromMenu(); break;
    case MenuCommand::LaunchAtLogin: toggleLaunchAtLogin(); break;
    case MenuCommand::Quit: quit_(); break;
    default: break;  // the platform performs the standard commands itself
  }
}

// The window comes forward before the script runs, so the user sees its effect. The view is asked
// for at each call rather than stored, so the script goes to whichever view is current.
void MainMenu::bringForwardAndRun(const char* uiScript) {
  shell_.activate();
  shell_.orderFrontFirstMainWindow();
  evalJSInUI(webView_(), uiScript);
}

void MainMenu::newChatFromMenu() { bringForwardAndRun(kNewChatUIScript); }

void MainMenu::openSettingsPage() { bringForwardAndRun(kSettingsUIScript); }

void MainMenu::showAboutPanel() {
  shell_.activate();
  shell_.showAboutPanel("Zoqen人工智能", version_);
}

void MainMenu::toggleLaunchAtLogin() {
  // Decided by the entry on disk, not by the check mark: if the user deleted the file by hand
  // while the mark was still on, this click writes it again.
  if (LaunchAgent::isEnabled()) {
    LaunchAgent::disable();
    bar_.setChecked(MenuCommand::LaunchAtLogin, false);  // also when the removal failed
    return;
  }
  bool written = LaunchAgent::enableFor(executable_);
  bar_.setChecked(MenuCommand::LaunchAtLogin, written);
  if (!written) shell_.beep();
}

}  // namespace zq
