// The application delegate: the owner of the host's state and the composition root. It builds the
// window and the main web view, runs the launch sequence and hands each subsystem's work to the
// class that does it.
#pragma once

#include "app/launch_agent.h"
#include "bridge/reply_channels.h"
#include "pageserver/serving_chain.h"
#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "platform/host_platform.h"
#include "support/logger.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class Bundle;
class SettingsStore;
class SingleInstance;
class SelfTests;
class ScriptMessageEntry;
class UpdateChecker;
class RemotePhoneServer;
class RemoteSnapshotPoll;
class LegacyCommandRunner;
class LegacyCommandActions;
class ScheduleTimers;
class ShellRunner;
class RemoteControlActions;
class ImageActions;
class DesktopActions;
class SpeechDictation;
class ZavServiceLauncher;
class ZavBrowserSignIn;
class DesktopChrome;
class MainMenu;
class StatusItemController;
class HotKeyController;
class QuitFlow;
class HostDialogs;
class BrowserPanelActions;

class AppDelegate {
 public:
  // What the entry made for the life of the process.
  struct Services {
    HostPlatform platform;
    EventLoop& loop;
    SettingsStore& settings;
    const Bundle& bundle;
    Logger log;  // the application log
  };
  AppDelegate(Services services, std::vector<std::string> arguments);
  ~AppDelegate();

  // Launch and quit.
  void applicationDidFinishLaunching();
  void requestTerminate();  // the normal quit path: may ask first (applicationShouldTerminate)
  void terminateNow();      // quits without asking
  void applicationWillTerminate();

  // Launch steps.
  void killStaleFallbackServers();
  void syncBundledResource(const std::string& name);
  void installGlobalHotKey();
  void installStatusItem();
  void startScheduleCountWatcher();
  void reapStaleGroupsOnLaunch();
  void setupMainMenu();

  // Main window, web view and loading page.
  void buildWindow();
  void buildWebView();
  void showLoading(const std::string& message);
  void presentMainWindow();
  // The application became active (one of its windows took the focus, or it was brought
  // forward).
  void applicationDidBecomeActive();
  // Another launch of this bundle handed over to this one.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // Start at login (the XDG autostart entry).
  using LaunchAgent = zq::LaunchAgent;

  // Page serving.
  void startServerChain();
  PageServingChain& servingChain() { return *chain_; }

  // State the other subsystems use.
  WebView* webView() const { return webView_; }
  MainWindow* window() const { return window_; }
  Desktop& desktop() { return desktop_; }
  EventLoop& loop() { return loop_; }
  SettingsStore& settings() { return settings_; }
  const Bundle& bundle() const { return bundle_; }
  const Logger& log() const { return log_; }
  ReplyChannels& replies() { return replies_; }
  bool hasArgument(const std::string& name) const;
  UpdateChecker* updaterController() const { return updaterController_.get(); }
  RemoteControlActions& remoteActions() { return *remoteActions_; }
  RemotePhoneServer& remoteServer() { return *remoteServer_; }
  // Signs agent-service addresses in before a browser window loads them (prepareZAVBrowserURL).
  ZavBrowserSignIn& zavBrowserSignIn() { return *zavSignIn_; }
  // Hands the task to the host's one bounded worker pool; false (the task was not run) when the
  // pool is exhausted, so the caller answers its own error.
  bool runInBackground(std::function<void()> task);

  // The user scripts that carry the page globals.
  static std::vector<UserScript> pageGlobalScripts(const std::string& resourceDir, const std::string& version);
  static std::string loadingPageHTML(const std::string& message);

 private:
  // Connects the rows of the other subsystems to the bridge's action table.
  void connectBridgeHandlers();
  // The image, speech and desktop actions, when the desktop backend offers their services.
  void connectMediaActions();
  // The menu bar, status item, hot key, quit prompt and web-view dialogs, when the desktop backend
  // offers them.
  void connectDesktopChrome();
  void connectWebViewDialogs();
  // The in-app browser and the web panels, when the desktop backend has them.
  void connectBrowserPanels();

  HostPlatform platform_;
  Desktop& desktop_;
  EventLoop& loop_;
  SettingsStore& settings_;
  const Bundle& bundle_;
  Logger log_;
  std::vector<std::string> arguments_;
  ReplyChannels replies_;

  MainWindow* window_ = nullptr;
  WebView* webView_ = nullptr;
  std::unique_ptr<PageServingChain> chain_;
  std::unique_ptr<SingleInstance> singleInstance_;
  std::unique_ptr<SelfTests> selfTests_;
  std::unique_ptr<ScriptMessageEntry> scriptMessages_;
  std::unique_ptr<UpdateChecker> updaterController_;
  std::unique_ptr<RemotePhoneServer> remoteServer_;      // the phone server
  std::unique_ptr<RemoteSnapshotPoll> remotePollTimer_;  // the 0.9-second page-snapshot poll
  std::unique_ptr<RemoteControlActions> remoteActions_;
  std::unique_ptr<LegacyCommandRunner> legacyRunner_;
  std::unique_ptr<LegacyCommandActions> legacyCommands_;
  std::unique_ptr<ScheduleTimers> scheduleTimers_;
  std::unique_ptr<ShellRunner> shell_;
  std::unique_ptr<ImageActions> imageActions_;
  std::unique_ptr<DesktopActions> desktopActions_;
  std::unique_ptr<SpeechDictation> dictation_;
  std::unique_ptr<ZavServiceLauncher> zavLauncher_;
  std::unique_ptr<ZavBrowserSignIn> zavSignIn_;
  bool terminating_ = false;
  DesktopChrome* chrome_ = nullptr;
  std::unique_ptr<MainMenu> mainMenu_;
  std::unique_ptr<StatusItemController> statusItem_;
  std::unique_ptr<HotKeyController> hotKey_;
  std::unique_ptr<QuitFlow> quitFlow_;
  std::unique_ptr<HostDialogs> hostDialogs_;
  std::unique_ptr<BrowserPanelActions> browserPanels_;  // the browsers by reuse key and the web panels
};

}  // namespace zq
