// Bridge round trips in the real web view: the benchmark page makes N sequential "ui.appearance"
// requests, then N "fs.readFile" of a 1 KB file, through the production shim, relay, script-message
// entry, dispatcher, file actions and reply channel. Page timers are coarsened to 1 ms, so the host
// times each call: the interval between two successive requests of the sequential loop is one whole
// round trip as the page sees it (post, host work, reply evaluated, page callback, next post).
// Usage (data folder from XDG_DATA_HOME, holding bench_1k.txt): bridge_roundtrip_bench <page.html> [N]
#include "app/folders.h"
#include "bridge/bridge_actions.h"
#include "bridge/reply_channels.h"
#include "bridge/script_message_entry.h"
#include "bridge/script_message_router.h"
#include "platform/glib_event_loop.h"
#include "platform/linux/gtk_desktop.h"
#include "stats.h"
#include "support/app_log.h"
#include "support/background_workers.h"
#include "support/settings_store.h"
#include "support/user_dirs.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <page.html> [N]\n", argv[0]);
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 10000;
  gtk_init(nullptr, nullptr);
  static zq::GlibEventLoop loop;
  zq::EventLoop::setMain(&loop);
  static zq::SettingsStore settings(zq::userConfigDir() + "/ZoqenAI/settings.json");
  static zq::GtkDesktop desktop(settings);
  zq::WebView* view = nullptr;
  zq::ReplyChannels replies(
      loop, [&] { return view; }, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  zq::AppLog benchLog(zq::deployTempDir());
  zq::ScriptMessageEntry entry(zq::BridgeContext{
      .replies = replies,
      .loop = loop,
      .settings = settings,
      .desktop = desktop,
      .runInBackground =
          [](std::function<void()> task) { return zq::BackgroundWorkers::shared().post(std::move(task)); },
      .appVersion = [] { return std::string("bench"); },
      .resourceDir = [] { return std::string(); },
      .currentPort = [] { return 0; },
      .fallbackLevel = [] { return 3; },
      .startUpdateCheck = [] { return false; },
      .dataDir = [] { return zq::appDataDir(); },
      .resolvePath = [](const std::string& path) { return zq::resolvePath(path); },
      .verbose = [] { return zq::verboseBridgeLog(settings); },
      .log = benchLog.logger()});

  std::vector<std::chrono::steady_clock::time_point> stamps;
  stamps.reserve(2 * n + 2);
  bool finished = false;
  zq::WebViewSetup setup;
  setup.userScripts.push_back({"window.__zqBenchN=" + std::to_string(n) + ";", true, true});
  setup.messageNames = zq::scriptMessageNames();
  setup.onScriptMessage = [&](const std::string& name, const std::optional<zq::Json>& body) {
    if (name == "nativeBridge") stamps.push_back(std::chrono::steady_clock::now());
    entry.router().didReceive(name, body);
    if (finished || name != "nativeBridge" || !body || zq::jsonString(*body, "action") != "fs.writeFile") return;
    finished = true;
    auto intervals = [&](size_t from, size_t to) {
      std::vector<double> micros;
      for (size_t i = from; i < to && i + 1 < stamps.size(); ++i) {
        micros.push_back(std::chrono::duration<double, std::micro>(stamps[i + 1] - stamps[i]).count());
      }
      return micros;
    };
    zqbench::print("ui.appearance round trip", zqbench::summarise(intervals(0, n)));
    zqbench::print("fs.readFile (1 KB) round trip", zqbench::summarise(intervals(n, 2 * n)));
    loop.postDelayed(0.5, [] { gtk_main_quit(); });
  };
  zq::MainWindow& window = desktop.buildMainWindow();
  view = &desktop.buildWebView(window, std::move(setup));
  window.present();
  // The file rung's own load: the bridge serves a file page only inside its folder. A file address
  // carries no query, so N reaches the page through a user script.
  char* page = g_canonicalize_filename(argv[1], nullptr);
  char* folder = g_path_get_dirname(page);
  desktop.setBridgeOrigin("file://");
  view->loadFile(page, folder);
  g_free(folder);
  g_free(page);
  gtk_main();
  return finished ? 0 : 1;
}
