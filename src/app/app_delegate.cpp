#include "app/app_delegate.h"

#include "app/app_log.h"
#include "app/bundle.h"
#include "app/folders.h"
#include "app/self_tests.h"
#include "app/host_dialogs.h"
#include "app/hot_key_controller.h"
#include "app/main_menu.h"
#include "app/quit_flow.h"
#include "app/single_instance.h"
#include "app/status_item_controller.h"
#include "agent/zav_browser_url.h"
#include "agent/zav_service_launcher.h"
#include "browser/browser_panel_actions.h"
#include "platform/browser_window.h"
#include "app/update_checker.h"
#include "bridge/script_message_entry.h"
#include "bridge/legacy_actions.h"
#include "bridge/namespaced_dispatcher.h"
#include "capabilities/desktop/desktop_actions.h"
#include "capabilities/desktop/native_notifier.h"
#include "capabilities/media/image_actions.h"
#include "capabilities/media/speech_dictation.h"
#include "capabilities/legacy/legacy_command_actions.h"
#include "capabilities/legacy/legacy_command_runner.h"
#include "capabilities/schedule/schedule_timers.h"
#include "capabilities/shell/shell_runner.h"
#include "remote/remote_actions.h"
#include "remote/remote_phone_server.h"
#include "platform/desktop_chrome.h"
#include "platform/platform_services.h"
#include "platform/sign_in_cookies.h"
#include "remote/snapshot_poll.h"
#include "support/atomic_file.h"
#include "support/background_workers.h"
#include "support/settings_store.h"
#include "support/clock.h"
#include "support/text_escape.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

constexpr const char* kLoadingHead =
    "<html><head><meta charset='UTF-8'><style>*{margin:0;padding:0}body{background:#09090b;color:#fafafa;display:flex;"
    "align-items:center;justify-content:center;height:100vh;font-family:-apple-system,sans-serif}.box{text-align:center}"
    ".spin{width:40px;height:40px;border:3px solid rgba(255,255,255,.1);border-top-color:#6366f1;border-radius:50%;"
    "animation:spin .8s linear infinite;margin:0 auto 20px}@keyframes spin{to{transform:rotate(360deg)}}h2{font-size:"
    "18px;margin-bottom:8px}p{font-size:12px;color:#71717a}</style></head><body><div class='box'><div class='spin'>"
    "</div><h2>";
constexpr const char* kLoadingTail =
    "</h2><p id='st'>初始化中...</p></div><script>var msgs={0:'正在启动服务...',1:'校验可用性...',2:'尝试兼容模式...',"
    "3:'降级加载中...'};var t=setInterval(function(){var s=document.getElementById('st');var m=msgs[Math.floor("
    "Date.now()/2000)%4]||'';if(s&&m!==s.textContent)s.textContent=m},800)</script></body></html>";

}  // namespace

AppDelegate::AppDelegate(Desktop& desktop, EventLoop& loop, SettingsStore& settings, const Bundle& bundle,
                         std::vector<std::string> arguments)
    : desktop_(desktop),
      loop_(loop),
      settings_(settings),
      bundle_(bundle),
      arguments_(std::move(arguments)),
      replies_(loop, [this] { return webView_; }, [](const std::string& line) { logToFile(line); }) {
  PageServingChain::Hooks hooks;
  hooks.loadURL = [this](const std::string& url, const std::string& origin) {
    if (!webView_) return;
    desktop_.setBridgeOrigin(origin);
    webView_->loadURL(url);
  };
  hooks.loadFile = [this](const std::string& path, const std::string& folder) {
    if (!webView_) return;
    desktop_.setBridgeOrigin("file://");
    webView_->loadFile(path, folder);
  };
  hooks.showLoading = [this](const std::string& message) { showLoading(message); };
  hooks.log = [](const std::string& line) { logToFile(line); };
  hooks.runInBackground = [this](std::function<void()> task) { return runInBackground(std::move(task)); };
  chain_ = std::make_unique<PageServingChain>(bundle_.resourcePath(), settings_, loop_, std::move(hooks));
  selfTests_ = std::make_unique<SelfTests>(*this);
  remotePollTimer_ = std::make_unique<RemoteSnapshotPoll>(
      loop_, [this] { return webView_; },
      [](const std::string& snapshot) { RemotePhoneServer::shared().updateSnapshot(snapshot); });
  remoteActions_ = std::make_unique<RemoteControlActions>(RemotePhoneServer::shared(), *remotePollTimer_);
  scriptMessages_ = std::make_unique<ScriptMessageEntry>(*this);
  legacyRunner_ = std::make_unique<LegacyCommandRunner>(replies_);
  legacyCommands_ = std::make_unique<LegacyCommandActions>(*legacyRunner_, replies_, Clock::system());
  scheduleTimers_ = std::make_unique<ScheduleTimers>(loop_, replies_, [this] { return webView_; });
  shell_ = std::make_unique<ShellRunner>(replies_, [](const std::string& line) { logToFile(line); },
                                         bundle_.path() + "/bin", appDataDir());
  zavLauncher_ = std::make_unique<ZavServiceLauncher>(
      loop_, [this](const std::string& id, std::optional<Json> data, std::optional<std::string> error) {
        replies_.cb(id, std::move(data), std::move(error));
      },
      [](const std::string& line) { logToFile(line); });
  auto* cookieSource = dynamic_cast<SignInCookieSource*>(&desktop_);
  zavSignIn_ = std::make_unique<ZavBrowserSignIn>(cookieSource ? &cookieSource->signInCookies() : nullptr,
                                                  [](const std::string& line) { logToFile(line); }, &loop_);
  connectBridgeHandlers();
  connectMediaActions();
  connectDesktopChrome();
  connectBrowserPanels();
}

void AppDelegate::connectBridgeHandlers() {
  NamespacedDispatcher& dispatcher = scriptMessages_->dispatcher();
  using Params = const Json&;
  scriptMessages_->legacyActions().setCommandActions(
      [this](const std::string& name, Params params) { legacyCommands_->handle(name, params); });

  dispatcher.registerHandler("shell.run",
                             [this](const std::string& id, Params params, Params) { shell_->runShell(id, params); });
  dispatcher.registerHandler("shell.which",
                             [this](const std::string& id, Params params, Params) { shell_->whichCmd(id, params); });
  dispatcher.registerHandler("shell.cancelPath",
                             [this](const std::string& id, Params, Params) { shell_->cancelPath(id); });

  dispatcher.registerHandler("schedule.add", [this](const std::string& id, Params params, Params) {
    scheduleTimers_->addSchedule(id, params);
  });
  dispatcher.registerHandler("schedule.remove", [this](const std::string& id, Params params, Params) {
    scheduleTimers_->removeSchedule(id, params);
  });
  dispatcher.registerHandler("schedule.list",
                             [this](const std::string& id, Params, Params) { scheduleTimers_->listSchedules(id); });

  dispatcher.registerHandler("app.remoteStart", [this](const std::string& id, Params, Params) {
    replies_.cb(id, remoteActions_->remoteStart(bundle_.resourcePath(), webView_));
  });
  dispatcher.registerHandler("app.remoteStop",
                             [this](const std::string& id, Params, Params) { replies_.cb(id, remoteActions_->remoteStop()); });
  dispatcher.registerHandler("app.remoteStatus", [this](const std::string& id, Params, Params) {
    replies_.cb(id, remoteActions_->remoteStatus());
  });
  dispatcher.registerHandler("app.remoteRefresh", [this](const std::string& id, Params, Params) {
    replies_.cb(id, remoteActions_->remoteRefresh());
  });
  dispatcher.registerHandler("app.startZavService", [this](const std::string& id, Params params, Params) {
    zavLauncher_->startZavService(id, params);
  });
  dispatcher.registerHandler("app.remoteRevoke", [this](const std::string& id, Params params, Params) {
    replies_.cb(id, remoteActions_->remoteRevoke(params));
  });
}

void AppDelegate::connectBrowserPanels() {
  auto* source = dynamic_cast<WebWindowSource*>(&desktop_);
  if (!source) return;
  browserPanels_ = std::make_unique<BrowserPanelActions>(BrowserPanelActions::Services{
      replies_, loop_, source->webWindows(),
      [this](const std::string& url, PreparedBrowserURLCompletion done) {
        zavSignIn_->prepareZAVBrowserURL(url, std::move(done));
      },
      [this] { return window_; },
      // Web panels answer their pages' dialogs as the main web view does.
      [this] { return hostDialogs_ ? hostDialogs_->handlers() : WebViewUIHandlers{}; },
      [this](const std::string& url, const std::string& error) {
        chain_->webViewDidFailProvisionalNavigation(false, url, error);
      },
      [](const std::string& line) { logToFile(line); },
      bundle_.infoString(BrowserPanelActions::kHomeURLInfoKey).value_or(BrowserPanelActions::kDefaultHomeURL)});
  NamespacedDispatcher& dispatcher = scriptMessages_->dispatcher();
  dispatcher.registerHandler("app.openBrowserPanel", [this](const std::string& id, const Json& params, const Json&) {
    browserPanels_->openBrowserPanel(id, params);
  });
  dispatcher.registerHandler("app.openWebPanel", [this](const std::string& id, const Json& params, const Json&) {
    browserPanels_->openWebPanel(id, params);
  });
}

void AppDelegate::connectMediaActions() {
  auto* services = dynamic_cast<PlatformServices*>(&desktop_);
  if (!services) return;
  auto post = [this](std::function<void()> task) { return runInBackground(std::move(task)); };
  imageActions_ = std::make_unique<ImageActions>(
      ImageActions::Services{replies_, services->imageCodec(), services->textRecognizer(), post});
  desktopActions_ = std::make_unique<DesktopActions>(DesktopActions::Services{
      replies_, services->workspace(), services->screenCaptureAccess(), services->urlFetcher()});
  dictation_ = std::make_unique<SpeechDictation>(SpeechDictation::Services{
      replies_, services->speechService(), post,
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }});

  NamespacedDispatcher& dispatcher = scriptMessages_->dispatcher();
  using Params = const Json&;
  dispatcher.registerHandler("image.extractText", [this](const std::string& id, Params params, Params) {
    imageActions_->extractText(id, params);
  });
  dispatcher.registerHandler("image.compress", [this](const std::string& id, Params params, Params) {
    imageActions_->compressImg(id, params);
  });
  dispatcher.registerHandler("app.openFile", [this](const std::string& id, Params params, Params) {
    desktopActions_->openFile(id, params);
  });
  dispatcher.registerHandler("app.revealInFinder", [this](const std::string& id, Params params, Params) {
    desktopActions_->revealInFinder(id, params);
  });
  dispatcher.registerHandler("screen.perm",
                             [this](const std::string& id, Params, Params) { desktopActions_->screenPerm(id); });
  dispatcher.registerHandler("screen.request",
                             [this](const std::string& id, Params, Params) { desktopActions_->screenRequest(id); });
  dispatcher.registerHandler("app.fetchText", [this](const std::string& id, Params params, Params) {
    desktopActions_->fetchText(id, params);
  });
  dispatcher.registerHandler("speech.start",
                             [this](const std::string& id, Params, Params) { dictation_->speechStart(id); });
  dispatcher.registerHandler("speech.stop",
                             [this](const std::string& id, Params, Params) { dictation_->speechStop(id); });
  dispatcher.setSpeechTranscribe(
      [this](const std::string& id, double seconds) { dictation_->speechTranscribe(id, seconds); });
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::hasArgument(const std::string& name) const {
  return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

bool AppDelegate::runInBackground(std::function<void()> task) {
  return BackgroundWorkers::shared().post(std::move(task));
}

const std::vector<std::string>& AppDelegate::scriptMessageNames() {
  static const std::vector<std::string> names = {
      "selectFolder", "readFile",        "writeFile",       "listFiles",       "executeCommand",
      "runAppleScript", "shellExec",     "gitStatus",       "gitLog",          "gitBranch",
      "gitDiff",      "gitPull",         "showNotification", "getEnvVars",     "setEnvVar",
      "createAutoTask", "toggleAutoTask", "deleteAutoTask", "oneClickDiagnose", "createProject",
      "openFolderPicker", "openURL",     "nativeBridge",    "checkForUpdates", "appVersion"};
  return names;
}

std::vector<UserScript> AppDelegate::pageGlobalScripts(const std::string& resourceDir, const std::string& version) {
  std::string root = escapeBackslashAndDoubleQuote(resourceDir + "/SourceBundle");
  std::string entry = escapeBackslashAndDoubleQuote(resourceDir + "/brambix.html");
  UserScript paths{"window.__ZQ_SOURCE_ROOT=\"" + root + "\";window.__ZQ_APP_HTML=\"" + entry + "\";", false, true};
  UserScript versionScript{"window.__ZQ_APP_VERSION=\"" + version + "\";", true, false};
  return {paths, versionScript};
}

std::string AppDelegate::loadingPageHTML(const std::string& message) {
  return std::string(kLoadingHead) + message + kLoadingTail;
}

// ---- Launch -------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  desktop_.setDarkAppearance();
  killStaleFallbackServers();
  if (bundle_.hasInfoKey(Bundle::kFeedKey)) {
    updaterController_ = std::make_unique<UpdateChecker>(bundle_, desktop_);
  }
  scriptMessages_->notifier().setup();
  installGlobalHotKey();
  installStatusItem();
  startScheduleCountWatcher();

  launchedByScheduleMode = hasArgument("--from-schedule");
  if (launchedByScheduleMode) {
    loop_.postDelayed(1.5, [this] {
      if (window_) window_->hide();
    });
    startScheduledLaunchPoll();
  }
  if (hasArgument("--check-update")) {
    loop_.postDelayed(3.0, [this] {
      logToFile("[Update] 主动检查更新");
      if (updaterController_) updaterController_->checkForUpdates();
    });
  }
  singleInstance_ = std::make_unique<SingleInstance>(bundle_.identifier(), bundle_.path(), bundle_.executablePath());
  if (!hasArgument("--qa-selftest")) {
    if (auto running = singleInstance_->findCopyToActivate()) {
      singleInstance_->activate(*running);
      requestTerminate();
      return;
    }
  }
  if (hasArgument("--remote-selftest")) {
    selfTests_->startRemoteSelfTest();
    return;
  }
  singleInstance_->listen([this] {
    applicationShouldHandleReopen(chrome_ ? chrome_->applicationShell().hasVisibleWindows()
                                          : window_ && window_->isVisible());
  });
  reapStaleGroupsOnLaunch();
  setupMainMenu();
  buildWindow();
  buildWebView();
  showLoading("正在启动引擎...");
  syncBundledResource("bx_mcp_client.py");
  syncBundledResource("bx_team_server.py");
  chain_->startServerChainInBackground();
  selfTests_->scheduleDelayedSteps();
}

void AppDelegate::startScheduledLaunchPoll() {
  loop_.startRepeatingTimer(20.0, [this] {
    if (!webView_) return;
    webView_->evaluateScript(kRunningStateScript, [this](const ScriptResult& result) {
      if (pageReportsRunning(result.failed() ? std::nullopt : result.value)) {
        idleTicksWhileScheduled = 0;
        return;
      }
      if (++idleTicksWhileScheduled >= 5) requestTerminate();
    });
  });
}

// Runs in the background: the window never waits for it, the serving chain's rungs do.
void AppDelegate::killStaleFallbackServers() {
  chain_->killStaleFallbackServers([this](std::function<void()> task) { return runInBackground(std::move(task)); });
}

void AppDelegate::syncBundledResource(const std::string& name) {
  std::string source = bundle_.resourcePath() + "/" + name;
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0 && errno == ENOENT) return;
  if (::stat(source.c_str(), &src) != 0) {
    logToFile("[Res] 同步 " + name + " 失败: " + std::strerror(errno));
    return;
  }
  std::string destination = appDataDir() + "/" + name;
  struct stat dst {};
  bool copy = false;
  if (::stat(destination.c_str(), &dst) != 0) {
    copy = errno == ENOENT;
  } else {
    copy = src.st_mtim.tv_sec > dst.st_mtim.tv_sec ||
           (src.st_mtim.tv_sec == dst.st_mtim.tv_sec && src.st_mtim.tv_nsec > dst.st_mtim.tv_nsec);
  }
  if (!copy) return;
  std::error_code ec;
  std::filesystem::remove(destination, ec);
  std::filesystem::copy_file(source, destination, ec);
  if (ec) {
    logToFile("[Res] 同步 " + name + " 失败: " + ec.message());
    return;
  }
  logToFile("[Res] 已同步 " + name + " → 数据目录");
}

// ---- Window and web view -------------------------------------------------------------------

void AppDelegate::buildWindow() { window_ = &desktop_.buildMainWindow(); }

void AppDelegate::buildWebView() {
  WebViewSetup setup;
  setup.userScripts = pageGlobalScripts(bundle_.resourcePath(), bundle_.shortVersion());
  setup.messageNames = scriptMessageNames();
  setup.onScriptMessage = [this](const std::string& name, const std::optional<Json>& body) {
    userContentControllerDidReceive(name, body);
  };
  setup.onProvisionalFailure = [this](const std::string& url, const std::string& error) {
    chain_->webViewDidFailProvisionalNavigation(true, url, error);
  };
  webView_ = &desktop_.buildWebView(*window_, std::move(setup));
  connectWebViewDialogs();
  // Every normal launch starts with empty caches (cookies and other site data stay). The web
  // view does not wait for it.
  desktop_.purgeWebCaches();
}

void AppDelegate::showLoading(const std::string& message) {
  if (webView_) webView_->loadHTML(loadingPageHTML(message));
}

void AppDelegate::presentMainWindow() {
  if (window_) window_->present();
}

void AppDelegate::applicationDidBecomeActive() {
  // A scheduled launch stays in the background; a closed or hidden window comes back.
  if (launchedByScheduleMode || !window_ || window_->isVisible()) return;
  window_->present();
  logToFile("[Activate] 恢复主窗口");
}

void AppDelegate::startServerChain() { chain_->startServerChain(); }

// Only after the single-instance rule: a copy that hands over must never touch the running
// copy's groups.
void AppDelegate::reapStaleGroupsOnLaunch() { shell_->reapStaleGroupsOnLaunch(); }

void AppDelegate::userContentControllerDidReceive(const std::string& name, const std::optional<Json>& body) {
  scriptMessages_->didReceive(name, body);
}

// ---- Quit ----------------------------------------------------------------------------------

void AppDelegate::requestTerminate() {
  if (terminating_) return;
  if (quitFlow_ && quitFlow_->applicationShouldTerminate() != QuitFlow::Reply::TerminateNow) return;
  terminateNow();
}

void AppDelegate::terminateNow() {
  if (terminating_) return;
  terminating_ = true;
  applicationWillTerminate();
  desktop_.quitMainLoop();
}

void AppDelegate::applicationWillTerminate() {
  chain_->terminateFallbackServer();
  zavLauncher_->applicationWillTerminate();  // no launch from now on; a running service keeps running
  shell_->killAllTrackedGroups();
  if (singleInstance_) singleInstance_.reset();
}

}  // namespace zq
