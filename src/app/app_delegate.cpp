/*
 * Wires the host application together and runs its launch and quit. The constructor builds the
 * services and connects them to the page's actions; the window and web view come only at launch,
 * so hooks read window_ and webView_ when they are called. Launch settles whether another copy is
 * running before it builds the window, then shows a loading page and starts the serving chain,
 * whose hooks load the real page. Quitting asks the quit flow, shuts the services down once and
 * ends the main loop.
 */
#include "app/app_delegate.h"

#include "agent/zav_action_rows.h"
#include "agent/zav_browser_url.h"
#include "agent/zav_service_launcher.h"
#include "app/bridge_context.h"
#include "app/bundle.h"
#include "app/folders.h"
#include "app/host_dialogs.h"
#include "app/hot_key_controller.h"
#include "app/main_menu.h"
#include "app/quit_flow.h"
#include "app/self_tests.h"
#include "app/single_instance.h"
#include "app/status_item_controller.h"
#include "app/update_checker.h"
#include "bridge/bridge_actions.h"
#include "bridge/script_message_entry.h"
#include "bridge/script_message_router.h"
#include "browser/browser_panel_action_rows.h"
#include "browser/browser_panel_actions.h"
#include "capabilities/desktop/desktop_action_rows.h"
#include "capabilities/desktop/desktop_actions.h"
#include "capabilities/desktop/native_notifier.h"
#include "capabilities/legacy/legacy_command_action_rows.h"
#include "capabilities/legacy/legacy_command_actions.h"
#include "capabilities/legacy/legacy_command_runner.h"
#include "capabilities/media/image_action_rows.h"
#include "capabilities/media/image_actions.h"
#include "capabilities/media/speech_action_rows.h"
#include "capabilities/media/speech_dictation.h"
#include "capabilities/schedule/schedule_action_rows.h"
#include "capabilities/schedule/schedule_timers.h"
#include "capabilities/shell/shell_action_rows.h"
#include "capabilities/shell/shell_runner.h"
#include "platform/browser_window.h"
#include "platform/desktop_chrome.h"
#include "platform/platform_services.h"
#include "platform/sign_in_cookies.h"
#include "remote/remote_action_rows.h"
#include "remote/remote_actions.h"
#include "remote/remote_phone_server.h"
#include "remote/snapshot_poll.h"
#include "support/atomic_file.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/settings_store.h"
#include "support/text_escape.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

// The loading page is cut in two at its heading; loadingPageHTML joins the halves with the message
// between them.
constexpr const char* kLoadingHead =
    "<html><head><meta charset='UTF-8'><style>*{margin:0;padding:0}body{background:#09090b;color:#fafafa;display:flex;"
    "align-items:center;justify-content:center;height:100vh;font-family:-apple-system,sans-serif}.box{text-align:"
    "center}"
    ".spin{width:40px;height:40px;border:3px solid rgba(255,255,255,.1);border-top-color:#6366f1;border-radius:50%;"
    "animation:spin .8s linear infinite;margin:0 auto 20px}@keyframes spin{to{transform:rotate(360deg)}}h2{font-size:"
    "18px;margin-bottom:8px}p{font-size:12px;color:#71717a}</style></head><body><div class='box'><div class='spin'>"
    "</div><h2>";
// The status line follows the wall clock, not the real progress of the launch: it changes every
// 2000 ms, so at Date.now() = 5000 the index is floor(2.5) % 4 = 2. The 800 ms timer touches the
// text only when it differs.
constexpr const char* kLoadingTail =
    "</h2><p id='st'>初始化中...</p></div><script>var msgs={0:'正在启动服务...',1:'校验可用性...',2:'尝试兼容模式...',"
    "3:'降级加载中...'};var t=setInterval(function(){var s=document.getElementById('st');var m=msgs[Math.floor("
    "Date.now()/2000)%4]||'';if(s&&m!==s.textContent)s.textContent=m},800)</script></body></html>";

}  // namespace

// No web view exists yet at this point. Whatever needs one later gets a lambda that reads webView_
// at the time of the call; a pointer copied here would stay null for good.
AppDelegate::AppDelegate(Services services, std::vector<std::string> arguments)
    : platform_(services.platform),
      desktop_(platform_.desktop),
      loop_(services.loop),
      settings_(services.settings),
      bundle_(services.bundle),
      log_(std::move(services.log)),
      arguments_(std::move(arguments)),
      replies_(
          loop_, [this] { return webView_; }, log_) {
  chain_ = std::make_unique<PageServingChain>(
      bundle_.resourcePath(), settings_, loop_,
      PageServingChain::Hooks{
          .loadURL =
              [this](const std::string& url, const std::string& origin) {
                // Without a web view the load is dropped, not queued. The bridge origin is set
                // before the load, so it already matches when the new page starts to run.
                if (!webView_) return;
                desktop_.setBridgeOrigin(origin);
                webView_->loadURL(url);
              },
          .loadFile =
              [this](const std::string& path, const std::string& folder) {
                if (!webView_) return;
                desktop_.setBridgeOrigin("file://");
                webView_->loadFile(path, folder);
              },
          .showLoading = [this](const std::string& message) { showLoading(message); },
          .log = log_,
          .runInBackground = [this](std::function<void()> task) { return runInBackground(std::move(task)); },
          .sweepStaleServers = {}});
  selfTests_ = std::make_unique<SelfTests>(*this);
  remoteServer_ = std::make_unique<RemotePhoneServer>(loop_, settings_, Clock::system());
  remotePollTimer_ = std::make_unique<RemoteSnapshotPoll>(
      loop_, [this] { return webView_; },
      [this](const std::string& snapshot) { remoteServer_->updateSnapshot(snapshot); });
  // Takes references to the phone server and the poll, so both must be built before it.
  remoteActions_ = std::make_unique<RemoteControlActions>(*remoteServer_, *remotePollTimer_);
  scriptMessages_ = std::make_unique<ScriptMessageEntry>(bridgeContextOf(*this));
  legacyRunner_ = std::make_unique<LegacyCommandRunner>(replies_);
  legacyCommands_ = std::make_unique<LegacyCommandActions>(*legacyRunner_, replies_, Clock::system());
  scheduleTimers_ = std::make_unique<ScheduleTimers>(loop_, replies_, [this] { return webView_; });
  shell_ = std::make_unique<ShellRunner>(replies_, log_, bundle_.path() + "/bin", appDataDir());
  zavLauncher_ = std::make_unique<ZavServiceLauncher>(
      ZavServiceLauncher::Services{.loop = loop_, .replies = replies_, .log = log_, .openLog = {}});
  zavSignIn_ = std::make_unique<ZavBrowserSignIn>(platform_.signInCookies, log_, &loop_);
  // The handlers are connected last: they add rows for an optional action object only if it exists
  // by then, so one created after connectBridgeHandlers would get no rows.
  connectMediaActions();
  connectDesktopChrome();
  connectBrowserPanels();
  connectBridgeHandlers();
}

void AppDelegate::connectBridgeHandlers() {
  // This table belongs to the same entry object whose router receives the page's messages in
  // buildWebView. The objects dereferenced without a check are all built in the constructor before
  // this runs.
  ActionTable& actions = scriptMessages_->actions();
  addLegacyCommandActions(actions, *legacyCommands_);
  addShellActions(actions, *shell_);
  addScheduleActions(actions, *scheduleTimers_);
  addRemoteActions(
      actions, *remoteActions_, replies_, [this] { return bundle_.resourcePath(); }, [this] { return webView_; });
  addZavActions(actions, *zavLauncher_);
  // Absent when the desktop backend does not offer their services: their rows answer "不支持".
  if (imageActions_) addImageActions(actions, *imageActions_);
  if (desktopActions_) addDesktopActions(actions, *desktopActions_);
  if (dictation_) addSpeechActions(actions, *dictation_);
  if (browserPanels_) addBrowserPanelActions(actions, *browserPanels_);
}

void AppDelegate::connectBrowserPanels() {
  // Without web windows browserPanels_ stays null, and connectBridgeHandlers tests for that.
  if (!platform_.webWindows) return;
  browserPanels_ = std::make_unique<BrowserPanelActions>(BrowserPanelActions::Services{
      .replies = replies_,
      .loop = loop_,
      .windows = *platform_.webWindows,
      .prepareBrowserURL =
          [this](const std::string& url, PreparedBrowserURLCompletion done) {
            zavSignIn_->prepareZAVBrowserURL(url, std::move(done));
          },
      .mainWindow = [this] { return window_; },
      // Web panels answer their pages' dialogs as the main web view does.
      .panelUIHandlers = [this] { return hostDialogs_ ? hostDialogs_->handlers() : WebViewUIHandlers{}; },
      .provisionalFailure =
          [this](const std::string& url, const std::string& error) {
            // The first argument tells the chain which view failed: false for a panel, true for
            // the main web view in buildWebView.
            chain_->webViewDidFailProvisionalNavigation(false, url, error);
          },
      .log = log_,
      .homeURL =
          bundle_.infoString(BrowserPanelActions::kHomeURLInfoKey).value_or(BrowserPanelActions::kDefaultHomeURL)});
}

void AppDelegate::connectMediaActions() {
  PlatformServices* services = platform_.services;
  if (!services) return;
  // Speech work goes to the workers' default kind; only the image actions use the long kind below.
  auto post = [this](std::function<void()> task) { return runInBackground(std::move(task)); };
  // An image action may wait for memory, then decode and recognise up to their deadlines: long work.
  auto postLong = [](std::function<void()> task) {
    return BackgroundWorkers::shared().post(std::move(task), BackgroundWorkers::Kind::Long);
  };
  imageActions_ = std::make_unique<ImageActions>(ImageActions::Services{.replies = replies_,
                                                                        .codec = services->imageCodec(),
                                                                        .recognizer = services->textRecognizer(),
                                                                        .runInBackground = postLong});
  desktopActions_ =
      std::make_unique<DesktopActions>(DesktopActions::Services{.replies = replies_,
                                                                .workspace = services->workspace(),
                                                                .screenCapture = services->screenCaptureAccess(),
                                                                .fetcher = services->urlFetcher()});
  dictation_ = std::make_unique<SpeechDictation>(SpeechDictation::Services{
      .replies = replies_, .speech = services->speechService(), .runInBackground = post, .sleep = [](double seconds) {
        // Blocks the calling thread for the whole time, 0.25 being 250 ms, so it belongs in a
        // background task; on the main thread it would stall the loop.
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }});
}

// Defined here because destroying the unique_ptr members needs their complete types, which the
// includes above provide.
AppDelegate::~AppDelegate() = default;

// Matches the whole argument exactly, so "--check-update=1" does not count as "--check-update".
bool AppDelegate::hasArgument(const std::string& name) const {
  return std::find(arguments_.begin(), arguments_.end(), name) != arguments_.end();
}

bool AppDelegate::runInBackground(std::function<void()> task) {
  return BackgroundWorkers::shared().post(std::move(task));
}

// The paths end up inside double-quoted JavaScript strings, hence the escaping: a folder named a"b
// is written as a\"b, where the bare quote would end the string early and break the script.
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
  // The steps from here to the single-instance check also run in a copy that is about to hand over
  // and quit. Anything that must happen only in the copy that stays belongs after that check.
  desktop_.setDarkAppearance();
  killStaleFallbackServers();
  // A bundle without a feed key gets no updater, so updaterController_ may be null wherever it is
  // used.
  if (bundle_.hasInfoKey(Bundle::kFeedKey)) {
    updaterController_ = std::make_unique<UpdateChecker>(bundle_, desktop_, log_);
  }
  scriptMessages_->notifier().setup();
  installGlobalHotKey();
  installStatusItem();
  startScheduleCountWatcher();

  if (hasArgument("--from-schedule")) {
    // The window is built further down, so it can only be hidden later. It is still null after the
    // delay if this copy handed over to another, hence the check.
    loop_.postDelayed(1.5, [this] {
      if (window_) window_->hide();
    });
    quitFlow_->startScheduledLaunch();
  }
  if (hasArgument("--check-update")) {
    // The log line is written even when the bundle has no feed key; the check for updates itself
    // then does not happen.
    loop_.postDelayed(3.0, [this] {
      log_("[Update] 主动检查更新");
      if (updaterController_) updaterController_->checkForUpdates();
    });
  }
  singleInstance_ = std::make_unique<SingleInstance>(bundle_.identifier(), bundle_.path(), bundle_.executablePath());
  // A "--qa-selftest" run does not look for another copy and so can start beside one;
  // "--remote-selftest" does look.
  if (!hasArgument("--qa-selftest")) {
    // When another copy is found, it is activated and this one asks to quit, before it has a
    // listener, a window or a serving chain.
    if (auto running = singleInstance_->findCopyToActivate()) {
      singleInstance_->activate(*running);
      requestTerminate();
      return;
    }
  }
  // The launch ends here for this self-test: this method goes on to neither the window and web
  // view nor the serving chain.
  if (hasArgument("--remote-selftest")) {
    selfTests_->startRemoteSelfTest();
    return;
  }
  singleInstance_->listen([this] {
    // The flag says whether a window is already showing. The && binds tighter than the
    // conditional, so without chrome_ the main window alone decides, and a window not yet built
    // counts as not visible.
    applicationShouldHandleReopen(chrome_ ? chrome_->applicationShell().hasVisibleWindows()
                                          : window_ && window_->isVisible());
  });
  reapStaleGroupsOnLaunch();
  setupMainMenu();
  // The order matters from here on: the web view is built into *window_, showLoading does nothing
  // without a web view, and the chain starts after both so that its load hooks find a view to load
  // into.
  buildWindow();
  buildWebView();
  showLoading("正在启动引擎...");
  syncBundledResource("bx_mcp_client.py");
  syncBundledResource("bx_team_server.py");
  chain_->startServerChainInBackground();
  selfTests_->scheduleDelayedSteps();
}

// Runs in the background: the window never waits for it, the serving chain's rungs do.
void AppDelegate::killStaleFallbackServers() {
  chain_->killStaleFallbackServers([this](std::function<void()> task) { return runInBackground(std::move(task)); });
}

// Copies a bundled file into the data folder when it is missing there or older than the bundle's.
// A copy of the same age or newer is kept, so local edits last until the bundle brings a later
// file.
void AppDelegate::syncBundledResource(const std::string& name) {
  std::string source = bundle_.resourcePath() + "/" + name;
  struct stat src {};
  // lstat looks at the name itself, so only a resource that is really absent is passed over in
  // silence. A dangling link gets past this line, fails in stat below and is logged.
  if (::lstat(source.c_str(), &src) != 0 && errno == ENOENT) return;
  if (::stat(source.c_str(), &src) != 0) {
    log_("[Res] 同步 " + name + " 失败: " + std::strerror(errno));
    return;
  }
  std::string destination = appDataDir() + "/" + name;
  struct stat dst {};
  bool copy = false;
  if (::stat(destination.c_str(), &dst) != 0) {
    // Only a missing destination asks for a copy. After another error, such as EACCES, copy stays
    // false and the method returns without a log line.
    copy = errno == ENOENT;
  } else {
    // Whole seconds decide first, nanoseconds only on a tie: 100 s 5 ns is newer than 100 s 3 ns,
    // while 99 s 9 ns is not.
    copy = src.st_mtim.tv_sec > dst.st_mtim.tv_sec ||
           (src.st_mtim.tv_sec == dst.st_mtim.tv_sec && src.st_mtim.tv_nsec > dst.st_mtim.tv_nsec);
  }
  if (!copy) return;
  std::error_code ec;
  // copy_file without options refuses an existing destination, so the old file goes first. A
  // failed removal needs no check of its own: copy_file sets ec again and reports the file that is
  // still there.
  std::filesystem::remove(destination, ec);
  std::filesystem::copy_file(source, destination, ec);
  if (ec) {
    log_("[Res] 同步 " + name + " 失败: " + ec.message());
    return;
  }
  log_("[Res] 已同步 " + name + " → 数据目录");
}

// ---- Window and web view -------------------------------------------------------------------

void AppDelegate::buildWindow() { window_ = &desktop_.buildMainWindow(); }

// buildWindow must have run, since *window_ is dereferenced. Scripts, message names and callbacks
// are all filled in before the view is created, because the setup is moved into that call.
void AppDelegate::buildWebView() {
  WebViewSetup setup;
  setup.userScripts = pageGlobalScripts(bundle_.resourcePath(), bundle_.shortVersion());
  setup.messageNames = scriptMessageNames();
  setup.onScriptMessage = [this](const std::string& name, const std::optional<Json>& body) {
    scriptMessages_->router().didReceive(name, body);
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
  // Before buildWebView has run the message is simply lost; it is not shown later.
  if (webView_) webView_->loadHTML(loadingPageHTML(message));
}

void AppDelegate::presentMainWindow() {
  if (window_) window_->present();
}

void AppDelegate::applicationDidBecomeActive() {
  // A scheduled launch stays in the background; a closed or hidden window comes back.
  if (quitFlow_->launchedByScheduleMode() || !window_ || window_->isVisible()) return;
  window_->present();
  log_("[Activate] 恢复主窗口");
}

void AppDelegate::startServerChain() { chain_->startServerChain(); }

// Only after the single-instance rule: a copy that hands over must never touch the running
// copy's groups.
void AppDelegate::reapStaleGroupsOnLaunch() { shell_->reapStaleGroupsOnLaunch(); }

// ---- Quit ----------------------------------------------------------------------------------

void AppDelegate::requestTerminate() {
  if (terminating_) return;
  // Without a quit flow the quit goes ahead. With an answer other than TerminateNow nothing is
  // stopped and terminating_ stays false, so a later request can still succeed.
  if (quitFlow_ && quitFlow_->applicationShouldTerminate() != QuitFlow::Reply::TerminateNow) return;
  terminateNow();
}

void AppDelegate::terminateNow() {
  // This path does not ask the quit flow. The flag is set before the shutdown steps, so a quit
  // request made during them returns at once and they do not run twice.
  if (terminating_) return;
  terminating_ = true;
  applicationWillTerminate();
  desktop_.quitMainLoop();
}

void AppDelegate::applicationWillTerminate() {
  // These steps run before the main loop is told to quit.
  chain_->terminateFallbackServer();
  zavLauncher_->applicationWillTerminate();  // no launch from now on; a running service keeps running
  shell_->applicationWillTerminate();
  // Released here and not left to the destructor, so it is gone before the loop ends. It is null
  // when the quit comes before launch has created it.
  if (singleInstance_) singleInstance_.reset();
}

}  // namespace zq
