/*
 * Builds an AppDelegate on a fake desktop without optional services and talks to it as the page
 * would. A message goes in through the handler that the delegate places in its web view setup, and
 * the answer comes back as a script in the recording view. The window is built first, then the web
 * view; only then does the fake desktop hold the setup with the handler.
 */
#include "app/app_delegate.h"
#include "app/bundle.h"
#include "bridge_fakes.h"
#include "support/settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

using testing::parseNamespacedReply;
using testing::RecordingWebView;
using testing::ScopedEnv;
using testing::TempDir;

class FakeMainWindow : public MainWindow {
 public:
  void present() override {}
  void hide() override {}
  bool isVisible() const override { return true; }
};

// A backend with the desktop alone: none of the services beside it.
class BareDesktop : public Desktop {
 public:
  void setDarkAppearance() override {}
  bool prefersDarkAppearance() const override { return false; }
  MainWindow& buildMainWindow() override { return window; }
  // Keeps the setup, so that the test can call onScriptMessage itself in place of a page.
  WebView& buildWebView(MainWindow&, WebViewSetup s) override {
    setup = std::move(s);
    return view;
  }
  void purgeWebCaches() override {}
  void setBridgeOrigin(const std::string&) override {}
  void quitMainLoop() override {}
  void fetch(const std::string&, std::function<std::string(std::string)>,
             std::function<void(std::optional<std::string>, std::string)>) override {}
  void showMessage(const std::string&, const std::string&) override {}
  FolderChooser& folderChooser() override { return chooser; }
  FolderChooser& freeStandingFolderChooser() override { return chooser; }
  Clipboard& clipboard() override { return clip; }
  NotificationCenter& notificationCenter() override { return center; }
  DockBadge& dockBadge() override { return badge; }
  void openExternalURI(const std::string&) override {}

  FakeMainWindow window;
  RecordingWebView view;
  WebViewSetup setup;
  testing::FakeChooser chooser;
  testing::FakeClipboard clip;
  testing::FakeNotificationCenter center;
  testing::FakeDockBadge badge;
};

// The delegate builds on a backend without services: what needs one is left out and answers as
// unsupported, the rest is connected.
TEST(AppDelegateTest, ABackendWithoutServicesLeavesOutOnlyWhatNeedsThem) {
  TempDir dir;
  // The data and cache folders point into the temporary folder before the delegate exists, which
  // keeps the user's own folders out of the test.
  ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
  ScopedEnv cache{"XDG_CACHE_HOME", dir / "cache"};
  // The process's main loop: the phone server of the process keeps it.
  static GlibEventLoop loop;
  EventLoop::setMain(&loop);
  SettingsStore settings{dir / "settings.json"};
  Bundle bundle{dir / "bundle"};
  BareDesktop desktop;
  std::vector<std::string> logged;
  AppDelegate app({.platform = {.desktop = desktop},
                   .loop = loop,
                   .settings = settings,
                   .bundle = bundle,
                   .log = [&](const std::string& line) { logged.push_back(line); }},
                  {});
  app.buildWindow();
  app.buildWebView();
  ASSERT_TRUE(desktop.setup.onScriptMessage);

  // The flag says whether the action must be connected. True accepts whatever reply is not the
  // unsupported error, so shell.which may complain about its empty parameters and still pass.
  const std::vector<std::pair<std::string, bool>> actions = {
      {"image.extractText", false},    {"image.compress", false},
      {"app.openFile", false},         {"app.revealInFinder", false},
      {"app.fetchText", false},        {"speech.start", false},
      {"app.openBrowserPanel", false}, {"app.openWebPanel", false},
      {"app.dataDir", true},           {"shell.which", true}};
  for (const auto& row : actions) {
    const std::string& action = row.first;
    const bool connected = row.second;
    // The action name doubles as the request id, which lets the loop below match each reply to its
    // request.
    desktop.setup.onScriptMessage("nativeBridge", Json{{"id", action}, {"action", action}, {"params", Json::object()}});
    std::optional<Json> reply;
    // A reply need not be there when the handler returns, so the view is polled. Scripts that do
    // not parse as a namespaced reply, or that carry another id, are passed over.
    ASSERT_TRUE(testing::spinUntil([&] {
      for (const auto& script : desktop.view.takeScripts()) {
        if (auto parsed = parseNamespacedReply(script); parsed && parsed->value("id", "") == action) reply = parsed;
      }
      return reply.has_value();
    })) << action;
    // Compares the whole text with the action name in it. A reply without an error field reads as
    // "" and so counts as connected.
    bool unsupported = reply->value("error", "") == "不支持: " + action;
    EXPECT_EQ(unsupported, !connected) << action << " " << reply->dump();
  }
}

}  // namespace
}  // namespace zq
