/*
 * Feeds script messages to a ScriptMessageEntry as a page would and checks the reply scripts,
 * files and log lines that result. The fixture builds the entry over real reply channels, settings
 * and log in a temporary directory, with a fake desktop in place of windows and system services. A
 * message enters through the router, its reply is delivered by the main loop, and the test picks
 * it up with `nextScript` before sending the next.
 */
#include "bridge/script_message_entry.h"
#include "app/folders.h"
#include "bridge/reply_channels.h"
#include "bridge/script_message_router.h"
#include "bridge_fakes.h"
#include "platform/desktop.h"
#include "support/app_log.h"
#include "support/settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace zq {
namespace {

using testing::parseLegacyReply;
using testing::parseNamespacedReply;
using testing::RecordingWebView;
using testing::ScopedEnv;
using testing::spinUntil;
using testing::TempDir;

// Stands in for the platform: the services are fakes held as members for the tests to inspect, and
// calls with nothing to observe do nothing.
class FakeDesktop : public Desktop {
 public:
  void setDarkAppearance() override {}
  bool prefersDarkAppearance() const override { return true; }
  MainWindow& buildMainWindow() override { std::abort(); }
  WebView& buildWebView(MainWindow&, WebViewSetup) override { std::abort(); }
  void purgeWebCaches() override {}
  void setBridgeOrigin(const std::string&) override {}
  void quitMainLoop() override {}
  void fetch(const std::string&, std::function<std::string(std::string)>,
             std::function<void(std::optional<std::string>, std::string)>) override {}
  void showMessage(const std::string&, const std::string&) override {}
  FolderChooser& folderChooser() override { return attached; }
  FolderChooser& freeStandingFolderChooser() override { return freeStanding; }
  Clipboard& clipboard() override { return clip; }
  NotificationCenter& notificationCenter() override { return center; }
  DockBadge& dockBadge() override { return badge; }
  void openExternalURI(const std::string& uri) override { opened.push_back(uri); }

  testing::FakeChooser attached, freeStanding;
  testing::FakeClipboard clip;
  testing::FakeNotificationCenter center;
  testing::FakeDockBadge badge;
  std::vector<std::string> opened;
};

class ScriptMessageEntryTest : public ::testing::Test {
 protected:
  // The directory comes first because the paths below are built from it, and the environment is
  // set before anything that could look it up.
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
  ScopedEnv cache{"XDG_CACHE_HOME", dir / "cache"};
  GlibEventLoop loop;
  RecordingWebView view;
  ReplyChannels replies{loop, [this] { return &view; }, {}};
  SettingsStore settings{dir / "settings.json"};
  AppLog appLog{dir / "cache/MacBrambix_Temp"};
  FakeDesktop desktop;
  // Declared last, hence destroyed first: it works on the members above, some of them through
  // lambdas that capture the fixture.
  ScriptMessageEntry entry{BridgeContext{.replies = replies,
                                         .loop = loop,
                                         .settings = settings,
                                         .desktop = desktop,
                                         .runInBackground =
                                             [](std::function<void()> task) {
                                               // The task runs on the calling thread and is done
                                               // before the poster continues; true reports it as
                                               // accepted.
                                               task();
                                               return true;
                                             },
                                         .appVersion = [] { return std::string("9.9"); },
                                         .resourceDir = [this] { return dir.path(); },
                                         .currentPort = [] { return 8899; },
                                         .fallbackLevel = [] { return 1; },
                                         .startUpdateCheck = [] { return false; },
                                         .dataDir = [] { return appDataDir(); },
                                         .resolvePath = [](const std::string& path) { return resolvePath(path); },
                                         .verbose = [this] { return verboseBridgeLog(settings); },
                                         .log = appLog.logger()}};

  // Empties the view but returns only the first script, so messages are sent one at a time.
  // Without a script it fails the test and returns an empty string.
  std::string nextScript() {
    EXPECT_TRUE(spinUntil([&] { return view.scriptCount() > 0; }));
    auto scripts = view.takeScripts();
    return scripts.empty() ? "" : scripts[0];
  }
};

TEST_F(ScriptMessageEntryTest, EveryOwnActionIsConnected) {
  const std::set<std::string> others = {"executeCommand", "runAppleScript", "shellExec", "gitStatus",    "gitLog",
                                        "gitBranch",      "gitDiff",        "gitPull",   "createProject"};
  for (const auto& row : entry.actions().rows()) {
    bool own = ActionTable::kindOf(row.rule) == ActionTable::Kind::ScriptMessage
                   ? !others.count(row.name)
                   : row.name.rfind("fs.", 0) == 0 || row.name == "app.dataDir" || row.name == "app.readClipboard" ||
                         row.name == "ui.appearance" || row.name == "showNotification" || row.name == "app.dockBadge";
    // Checks both directions: `fs.writeFile` must have a handler and `gitStatus` must have none,
    // so an action connected or left out by mistake fails either way.
    EXPECT_EQ(static_cast<bool>(row.handler), own) << row.name;
  }
}

TEST_F(ScriptMessageEntryTest, RequestsTravelFromMessageToReply) {
  // The relative path is resolved under the data folder with `sub/..` cancelled out, so the file
  // lands directly in `ZoqenAI`.
  entry.router().didReceive(
      "nativeBridge",
      Json{{"id", "w"}, {"action", "fs.writeFile"}, {"params", {{"path", "sub/../note.txt"}, {"content", "hi"}}}});
  Json written = *parseNamespacedReply(nextScript());
  EXPECT_EQ(written.at("id"), "w");
  EXPECT_FALSE(written.contains("error")) << written;
  EXPECT_EQ(testing::readFile(dir / "data/ZoqenAI/note.txt"), "hi");

  // The bare name resolves to the same file, so the legacy message reads back what the namespaced
  // one wrote.
  entry.router().didReceive("readFile", Json("note.txt"));
  EXPECT_EQ(parseLegacyReply(nextScript())->data, "hi");

  entry.router().didReceive("oneClickDiagnose", std::nullopt);
  std::string report = parseLegacyReply(nextScript())->data;
  EXPECT_NE(report.find("HTTP服务: Native原生(端口8899) 层级:1\n资源路径: " + dir.path() + "\n"), std::string::npos);

  entry.router().didReceive("appVersion", std::nullopt);
  EXPECT_EQ(parseLegacyReply(nextScript())->data, "9.9");

  entry.router().didReceive("openURL", Json{{"url", "zqtest:a"}});
  EXPECT_EQ(parseLegacyReply(nextScript())->data, "opened");
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"zqtest:a"});
  EXPECT_NE(testing::readFile(dir / "data/ZoqenAI/open_url_log.txt").find("\tzqtest:a\n"), std::string::npos);
}

TEST_F(ScriptMessageEntryTest, PageTextInVerboseLinesStaysOnItsLine) {
  // Effective although the entry already exists, because the context holds a callback for
  // verbosity and not a fixed value.
  ScopedEnv verbose{"ZQ_VERBOSE_BRIDGE", "1"};
  entry.router().didReceive("nativeBridge",
                            Json{{"id", "n"}, {"action", "x\n[FATAL] forged\r\xE2\x80\xA8[FATAL] too"}});
  EXPECT_EQ(parseNamespacedReply(nextScript())->at("error"), "不支持: x\n[FATAL] forged\r\xE2\x80\xA8[FATAL] too");
  entry.router().didReceive("evil\n[FATAL] name", std::nullopt);
  EXPECT_EQ(parseLegacyReply(nextScript())->error, "未知方法: evil\n[FATAL] name");

  // The real log file: one time-stamped line per entry, none of them the page's.
  std::vector<std::string> lines;
  std::istringstream log(testing::readFile(dir / "cache/MacBrambix_Temp/bridge_errors.log"));
  // Cuts at the first `] `, which closes the time stamp, so the `[Bridge]` tag stays for the
  // comparison.
  for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find("] ") + 2));
  // Exactly three entries: an unescaped newline would have added a fourth. The carriage return and
  // U+2028, which do not split lines here, are caught by comparing the text.
  EXPECT_EQ(lines, (std::vector<std::string>{"[Bridge] nativeBridge",
                                             "[Bridge] action: x\\n[FATAL] forged\\r\\u2028[FATAL] too",
                                             "[Bridge] evil\\n[FATAL] name"}));
}

}  // namespace
}  // namespace zq
