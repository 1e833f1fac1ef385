// The application delegate's side of the desktop citizen: menu bar, status item, hot key, reopen,
// the quit prompt and the main web view's dialogs. The work is done by the classes it connects.
#include "app/app_delegate.h"

#include "app/bundle.h"
#include "app/host_dialogs.h"
#include "app/hot_key_controller.h"
#include "app/main_menu.h"
#include "app/quit_flow.h"
#include "app/status_item_controller.h"
#include "app/system_log.h"
#include "bridge/script_message_entry.h"
#include "capabilities/desktop/link_guard.h"
#include "platform/desktop_chrome.h"

namespace zq {

// Sets up quitFlow_ before the test for a missing chrome, so the quit flow exists even on a
// backend without desktop services; it then gets a null alerts pointer. The other members made
// here stay null in that case, which is why the install and setup methods below test them first.
void AppDelegate::connectDesktopChrome() {
  chrome_ = platform_.chrome;
  // The web view goes in as a function that reads webView_ at each call, so whoever holds it sees
  // the current pointer, including null while no view is set.
  quitFlow_ = std::make_unique<QuitFlow>(
      loop_, [this] { return webView_; }, chrome_ ? &chrome_->alerts() : nullptr, [this] { terminateNow(); });
  if (!chrome_) return;
  ApplicationShell& shell = chrome_->applicationShell();
  shell.setBecameActiveHandler([this] { applicationDidBecomeActive(); });
  auto webView = [this] { return webView_; };
  auto quit = [this] { requestTerminate(); };
  mainMenu_ = std::make_unique<MainMenu>(MainMenu::Services{.bar = chrome_->menuBar(),
                                                            .shell = shell,
                                                            .webView = webView,
                                                            .quit = quit,
                                                            .version = bundle_.shortVersion(),
                                                            .executable = bundle_.executablePath()});
  std::string resources = bundle_.resourcePath();
  // An empty resource path is passed on as empty; appending to it would give "/icons", a folder at
  // the file system root.
  statusItem_ = std::make_unique<StatusItemController>(chrome_->statusItem(), shell, loop_, webView, quit,
                                                       resources.empty() ? "" : resources + "/icons");
  hotKey_ = std::make_unique<HotKeyController>(chrome_->globalHotKey(), shell, loop_, writeSystemLog);
  // The link callback looks up scriptMessages_ when a link is opened, not here, so that object
  // must exist by then.
  hostDialogs_ = std::make_unique<HostDialogs>(HostDialogs::Services{
      .loop = loop_,
      .alerts = chrome_->alerts(),
      .panel = chrome_->fileOpenPanel(),
      .openExternalGuarded = [this](const std::string& url) { scriptMessages_->linkGuard().openExternalGuarded(url); },
      .log = log_});
}

// Does nothing unless connectDesktopChrome has already found a chrome and made hostDialogs_.
void AppDelegate::connectWebViewDialogs() {
  if (chrome_ && hostDialogs_) chrome_->setMainWebViewUIHandlers(hostDialogs_->handlers());
}

void AppDelegate::installGlobalHotKey() {
  if (hotKey_) hotKey_->installGlobalHotKey();
}

void AppDelegate::installStatusItem() {
  if (statusItem_) statusItem_->installStatusItem();
}

// Needs connectDesktopChrome to have run: quitFlow_ is used without a test because that method
// makes it with or without a chrome.
void AppDelegate::startScheduleCountWatcher() { quitFlow_->startScheduleCountWatcher(); }

void AppDelegate::setupMainMenu() {
  if (mainMenu_) mainMenu_->setupMainMenu();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  // With a minimised or hidden window this may read "[Reopen] visible=false win=true
  // isVisible=false".
  log_(std::string("[Reopen] visible=") + flag(hasVisibleWindows) + " win=" + flag(window_ != nullptr) +
       " isVisible=" + flag(window_ && window_->isVisible()));
  if (window_) {
    window_->present();  // restored when minimised, then key and in front
  } else if (chrome_) {
    chrome_->applicationShell().orderFrontFirstMainWindow();
  }
  // Activation follows in both cases, even when there was no window of our own to present.
  if (chrome_) chrome_->applicationShell().activate();
  return true;
}

}  // namespace zq
