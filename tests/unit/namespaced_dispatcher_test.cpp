/*
 * Drives bridge requests from an incoming message to the reply the page would get, with fakes for
 * clipboard, badge, notifications and folder chooser. A request enters through the router or
 * directly at the dispatcher, and its action is looked up in a table filled during SetUp. Answers
 * reach a recording view as scripts by way of a real event loop, so tests spin that loop before
 * reading them. The router fixture extends the dispatcher fixture and adds the legacy actions to
 * the same table. The link guard tests stand apart, with a hand-set clock and a temporary log.
 */
#include "bridge/namespaced_dispatcher.h"
#include "bridge/bridge_actions.h"
#include "bridge/legacy_actions.h"
#include "bridge/reply_channels.h"
#include "bridge/script_message_router.h"
#include "bridge_fakes.h"
#include "capabilities/desktop/link_guard.h"
#include "capabilities/desktop/native_notifier.h"
#include "capabilities/desktop/notification_action_rows.h"
#include "support/settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace zq {
namespace {

using testing::FakeChooser;
using testing::FakeClipboard;
using testing::FakeDockBadge;
using testing::FakeNotificationCenter;
using testing::parseLegacyReply;
using testing::parseNamespacedReply;
using testing::RecordingWebView;
using testing::spinUntil;
using testing::TempDir;

// One recorded handler call: params is what the handler was given after path rewriting, sent is
// what the request carried.
struct Call {
  std::string action, id;
  Json params, sent;
};

class DispatcherTest : public ::testing::Test {
 protected:
  GlibEventLoop loop;
  RecordingWebView view;
  // The loop and the view are declared first because members are built in order and torn down in
  // reverse, so both outlive the replies that use them.
  ReplyChannels replies{loop, [this] { return &view; }, {}};
  FakeClipboard clipboard;
  FakeDockBadge badge;
  FakeNotificationCenter center;
  NativeNotifier notifier{center};
  // The services below read these two flags through this on each call, so a test can flip them
  // between requests without rebuilding the dispatcher.
  bool dark = true;
  bool verbose = false;
  std::vector<std::string> logLines;
  ActionTable table = bridgeActionTable();
  NamespacedDispatcher dispatcher{
      NamespacedDispatcher::Services{.actions = table,
                                     .replies = replies,
                                     .clipboard = clipboard,
                                     .dockBadge = badge,
                                     .resolvePath =
                                         [](const std::string& p) {
                                           // Absolute paths pass unchanged, "~/a" becomes
                                           // "/home/u/a", and all else goes under "/data/"; an
                                           // empty path therefore becomes "/data/" itself.
                                           if (!p.empty() && p[0] == '/') return p;
                                           if (!p.empty() && p[0] == '~') return "/home/u" + p.substr(1);
                                           return "/data/" + p;
                                         },
                                     .dataDir = [] { return std::string("/data"); },
                                     .prefersDark = [this] { return dark; },
                                     .verbose = [this] { return verbose; },
                                     .log = [this](const std::string& line) { logLines.push_back(line); }}};
  std::vector<Call> calls;

  void SetUp() override {
    // Handlers are added after the dispatcher is built, and record adds more inside tests, so the
    // dispatcher must see later additions to the table.
    addDispatcherActions(table, dispatcher);
    addNotificationActions(table, notifier, replies);
  }

  // Records the calls of a listed action, whatever its rule hands over.
  void record(const std::string& action) {
    auto keep = [this, action](const std::string& id, const Json& params, const Json& sent) {
      calls.push_back({action, id, params, sent});
    };
    // onFilePaths refuses an action that does not take file paths. Such an action is then
    // registered through onParams, which hands over a single object, kept here as both params and
    // sent.
    if (table.onFilePaths(action, keep)) return;
    // A failed assertion leaves only this helper; the calling test carries on and fails again on
    // its missing calls.
    ASSERT_TRUE(
        table.onParams(action, [keep](const std::string& id, const Json& params) { keep(id, params, params); }));
  }

  // Waits for at least count scripts, then takes all that have arrived, so the result can be
  // longer than count. A script that does not parse stays in the list as null, which keeps the
  // positions of the others.
  std::vector<Json> replies_(size_t count) {
    EXPECT_TRUE(spinUntil([&] { return view.scriptCount() >= count; }));
    std::vector<Json> out;
    for (const auto& script : view.takeScripts()) out.push_back(parseNamespacedReply(script).value_or(Json()));
    return out;
  }
  Json reply() {
    auto all = replies_(1);
    // A second answer that has already arrived fails here instead of being mistaken for the reply
    // to the next request.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json() : all[0];
  }
};

TEST_F(DispatcherTest, MatchingIsExactAndCaseSensitive) {
  // With a handler in place for the exact name, a refusal below can only come from the spelling:
  // letter case, a space at either end, or a missing part.
  record("fs.readFile");
  for (const std::string action : {"FS.readFile", "fs.readfile", "fs.readFile ", " fs.readFile", "fs.", ""}) {
    dispatcher.handleNativeBridge("r", action, Json{{"path", "a"}});
    EXPECT_EQ(reply(), (Json{{"id", "r"}, {"error", "不支持: " + action}})) << action;
  }
  EXPECT_TRUE(calls.empty());
  dispatcher.handleNativeBridge("r2", "fs.readFile", Json{{"path", "a"}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "r2");
}

// These names have rules in the table, but this fixture's SetUp gives them no handler. The page
// gets the same error as for an unknown name, so it cannot tell the two apart.
TEST_F(DispatcherTest, ListedActionsWithoutAHandlerAreNotSupported) {
  for (const std::string action :
       {"shell.run", "schedule.add", "app.remoteStart", "speech.transcribe", "app.fetchText"}) {
    dispatcher.handleNativeBridge("q", action, std::nullopt);
    EXPECT_EQ(reply(), (Json{{"id", "q"}, {"error", "不支持: " + action}})) << action;
  }
}

TEST_F(DispatcherTest, FileActionPathsAreRewrittenAndTheOriginalsKept) {
  for (const char* action : {"fs.readFile", "fs.copyFile", "fs.listDir", "shell.run"}) record(action);
  dispatcher.handleNativeBridge("1", "fs.readFile", Json{{"path", "notes/a.txt"}, {"other", "x"}});
  // All three path keys are rewritten in one request: "~/a" to "/home/u/a", "/abs/b" left alone,
  // and the empty path to "/data/".
  dispatcher.handleNativeBridge("2", "fs.copyFile", Json{{"from", "~/a"}, {"to", "/abs/b"}, {"path", ""}});
  dispatcher.handleNativeBridge("3", "fs.listDir", Json{{"path", 12}});
  // shell.run is not a file action, so its relative path must arrive as "rel" and not as
  // "/data/rel".
  dispatcher.handleNativeBridge("4", "shell.run", Json{{"path", "rel"}, {"command", "ls"}});
  dispatcher.handleNativeBridge("5", "fs.readFile", std::nullopt);
  // Params that are not an object reach the handler as null, just like absent ones, but the call
  // is still made.
  dispatcher.handleNativeBridge("6", "fs.readFile", Json::array({"path"}));
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].params, (Json{{"path", "/data/notes/a.txt"}, {"other", "x"}}));
  EXPECT_EQ(calls[0].sent, (Json{{"path", "notes/a.txt"}, {"other", "x"}}));
  EXPECT_EQ(calls[1].params, (Json{{"from", "/home/u/a"}, {"to", "/abs/b"}, {"path", "/data/"}}));
  EXPECT_EQ(calls[1].sent.at("path"), "");
  EXPECT_EQ(calls[2].params, (Json{{"path", 12}}));
  EXPECT_EQ(calls[3].params, (Json{{"path", "rel"}, {"command", "ls"}}));
  EXPECT_TRUE(calls[4].params.is_null() && calls[4].sent.is_null());
  EXPECT_TRUE(calls[5].params.is_null());

  // An unlisted fs. name: rewritten without visible effect, then not supported.
  dispatcher.handleNativeBridge("7", "fs.x", Json{{"path", "a"}});
  EXPECT_EQ(reply(), (Json{{"id", "7"}, {"error", "不支持: fs.x"}}));
}

TEST_F(DispatcherTest, TranscribeSecondsDefaultToThree) {
  std::vector<double> seconds;
  ASSERT_TRUE(table.onSeconds("speech.transcribe", [&](const std::string&, double s) { seconds.push_back(s); }));
  // Only a JSON number replaces the default of 3. The text "5" is not parsed and true is not read
  // as 1, while 5 and 1.5 pass through as they are.
  for (const auto& params : {std::optional<Json>(), std::optional<Json>(Json::object()),
                             std::optional<Json>(Json{{"seconds", "5"}}), std::optional<Json>(Json{{"seconds", true}}),
                             std::optional<Json>(Json{{"seconds", 5}}), std::optional<Json>(Json{{"seconds", 1.5}})}) {
    dispatcher.handleNativeBridge("s", "speech.transcribe", params);
  }
  EXPECT_EQ(seconds, (std::vector<double>{3.0, 3.0, 3.0, 3.0, 5.0, 1.5}));
}

TEST_F(DispatcherTest, VerboseLoggingNamesTheAction) {
  // This first request must leave no line, since verbose is still false. The second is logged
  // although its action is unknown, so the line is written whether or not a handler exists.
  dispatcher.handleNativeBridge("v", "ui.appearance", std::nullopt);
  verbose = true;
  dispatcher.handleNativeBridge("v", "Nope", std::nullopt);
  EXPECT_EQ(logLines, std::vector<std::string>{"[Bridge] action: Nope"});
  // Both requests are still answered, and waiting for them here leaves nothing queued when the
  // fixture is torn down.
  replies_(2);
}

TEST_F(DispatcherTest, AppearanceDataFolderAndClipboard) {
  dispatcher.handleNativeBridge("a", "ui.appearance", std::nullopt);
  EXPECT_EQ(reply(), (Json{{"id", "a"}, {"data", {{"scheme", "dark"}}}}));
  dark = false;
  // The scheme in the request is ignored: it says dark, but the reply follows the prefersDark
  // service, which now says light.
  dispatcher.handleNativeBridge("b", "ui.appearance", Json{{"scheme", "dark"}});
  EXPECT_EQ(reply().at("data"), (Json{{"scheme", "light"}}));
  dispatcher.handleNativeBridge("d", "app.dataDir", std::nullopt);
  EXPECT_EQ(reply(), (Json{{"id", "d"}, {"data", {{"path", "/data"}}}}));

  dispatcher.handleNativeBridge("c1", "app.readClipboard", std::nullopt);
  dispatcher.handleNativeBridge("c2", "app.readClipboard", std::nullopt);
  // Both reads are outstanding together, so each callback has to keep its own request id for the
  // answers below to match up.
  ASSERT_EQ(clipboard.pending.size(), 2u);
  clipboard.pending[0](std::string("剪贴板"));
  // A clipboard without text answers with an empty string, not with an error.
  clipboard.pending[1](std::nullopt);  // an image only
  auto two = replies_(2);
  EXPECT_EQ(two[0], (Json{{"id", "c1"}, {"data", {{"text", "剪贴板"}}}}));
  EXPECT_EQ(two[1], (Json{{"id", "c2"}, {"data", {{"text", ""}}}}));
}

TEST_F(DispatcherTest, DockBadgeShowsFourCharactersAndRepliesTheWholeText) {
  // One visible character made of five code points in 18 bytes. Cutting by bytes or code points
  // would split it, so the limit of four has to count whole characters.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  struct Case {
    std::optional<Json> params;
    std::string label, text;
  };
  // The last text holds five characters, so the label keeps the first four, family, a, family and
  // b, and drops c. Text that is absent or not a string counts as empty.
  const Case cases[] = {
      {Json{{"text", "12345"}}, "1234", "12345"},
      {Json{{"text", ""}}, "", ""},
      {std::nullopt, "", ""},
      {Json{{"text", 7}}, "", ""},
      {Json{{"text", family + "a" + family + "bc"}}, family + "a" + family + "b", family + "a" + family + "bc"},
  };
  for (const auto& c : cases) {
    dispatcher.handleNativeBridge("b", "app.dockBadge", c.params);
    // The badge block was queued before the reply: it has run when the reply arrives.
    Json r = reply();
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(badge.labels.empty());
    EXPECT_EQ(badge.labels.back(), c.label);
    EXPECT_EQ(r, (Json{{"id", "b"}, {"data", {{"text", c.text}}}}));
  }
}

TEST_F(DispatcherTest, ShowNotificationAnswersFromTheServiceOutcome) {
  dispatcher.handleNativeBridge("n1", "showNotification", std::nullopt);
  EXPECT_EQ(reply(), (Json{{"id", "n1"}, {"data", "通知已发送"}}));
  // A failed delivery still fills data with a message for the user and adds an error beside it.
  center.delivers = false;
  dispatcher.handleNativeBridge("n2", "showNotification", Json{{"title", ""}, {"body", "正文"}});
  EXPECT_EQ(reply(),
            (Json{{"id", "n2"}, {"data", "通知权限未开启，请在系统设置允许ZoqenAI通知"}, {"error", "通知权限未开启"}}));
  // A title that is not a string is treated as missing and gets the same default as n1, whereas
  // the empty title of n2 gets a different one.
  dispatcher.handleNativeBridge("n3", "showNotification", Json{{"title", 3}, {"value", "ignored"}});
  reply();
  // Posts are recorded even when delivery is refused, so n2 and n3 count as well.
  ASSERT_EQ(center.posts.size(), 3u);
  EXPECT_EQ(center.posts[0].title, "Zoqen人工智能");
  EXPECT_EQ(center.posts[0].body, "任务完成");
  EXPECT_EQ(center.posts[1].title, "ZoqenAI");  // an empty title
  EXPECT_EQ(center.posts[1].body, "正文");
  EXPECT_EQ(center.posts[2].title, "Zoqen人工智能");
  EXPECT_EQ(center.posts[2].body, "任务完成");  // no "value" fallback here
  EXPECT_EQ(center.initialised, 1);             // set up once for all sends
}

// ---------------------------------------------------------------------------------------------

class RouterTest : public DispatcherTest {
 protected:
  TempDir dir;
  // The settings path is built from dir, so dir has to be declared first.
  SettingsStore settings{dir / "settings.json"};
  ManualClock clock;
  LinkGuard guard{clock, [this] { return dir / "links.txt"; }, {}};
  FakeChooser chooser;
  LegacyActions legacy{LegacyActions::Services{.replies = replies,
                                               .settings = settings,
                                               .linkGuard = guard,
                                               .folderChooser = chooser,
                                               .runInBackground =
                                                   [](LegacyActions::Task t) {
                                                     // Background work runs at once on the calling
                                                     // thread, so it is finished when the action returns.
                                                     // Anything sent to postToMain still waits for the
                                                     // loop to spin.
                                                     t();
                                                     return true;
                                                   },
                                               .postToMain = [this](LegacyActions::Task t) { loop.post(std::move(t)); },
                                               .dataDir = [this] { return dir.path(); },
                                               .appVersion = [] { return std::string("1"); },
                                               .diagnoseReport = [] { return std::string(); },
                                               .startUpdateCheck = [] { return false; }}};
  // The router is given the table and the replies but no dispatcher, so nativeBridge requests have
  // to find their way through the table.
  ScriptMessageRouter router{table, replies, [this] { return verbose; },
                             [this](const std::string& line) { logLines.push_back(line); }};

  void SetUp() override {
    // The base SetUp must run too, or the table would lack the dispatcher and notification
    // handlers these tests call.
    DispatcherTest::SetUp();
    addLegacyActions(table, legacy);
  }
};

TEST_F(RouterTest, MalformedNativeBridgeBodiesGetAFreshUpperCaseUUID) {
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> ids;
  // The bodies are, in turn, not an object, one with a numeric id, one without an action, one
  // without an id, and none at all. Even the usable id "x" is not echoed, because the whole
  // request is refused.
  for (const auto& body :
       {std::optional<Json>(Json("text")), std::optional<Json>(Json{{"id", 5}, {"action", "ui.appearance"}}),
        std::optional<Json>(Json{{"id", "x"}}), std::optional<Json>(Json{{"action", "ui.appearance"}}),
        std::optional<Json>()}) {
    router.didReceive("nativeBridge", body);
    Json r = reply();
    EXPECT_EQ(r.at("error"), "nativeBridge 参数格式错误");
    EXPECT_FALSE(r.contains("data"));
    std::string id = r.at("id");
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  // Five distinct ids show that each refusal gets a new one rather than a shared constant.
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(RouterTest, WellFormedRequestsReachTheDispatcherWithObjectParamsOnly) {
  record("fs.getInfo");
  router.didReceive("nativeBridge", Json{{"id", "g1"}, {"action", "fs.getInfo"}, {"params", {{"path", "p"}}}});
  // Params that are not an object do not make the request malformed: the handler runs and sees
  // null. In g1, "p" arrives as "/data/p", which shows that the dispatcher's path rewriting also
  // applies on this route.
  router.didReceive("nativeBridge", Json{{"id", "g2"}, {"action", "fs.getInfo"}, {"params", "p"}});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params, (Json{{"path", "/data/p"}}));
  EXPECT_TRUE(calls[1].params.is_null());
}

TEST_F(RouterTest, LegacyNamesGetNormalisedParametersAndVerboseLines) {
  verbose = true;
  router.didReceive("appVersion", Json(3));
  router.didReceive("nativeBridge", Json{{"id", "a"}, {"action", "ui.appearance"}});
  // A nativeBridge request leaves two lines, one from the router with the message name and one
  // from the dispatcher with the action. Both are there before the loop has spun.
  EXPECT_EQ(logLines, (std::vector<std::string>{"[Bridge] appVersion", "[Bridge] nativeBridge",
                                                "[Bridge] action: ui.appearance"}));
  // The raw scripts are taken here because the two replies have different forms and each needs its
  // own parser. An ASSERT cannot be used in a lambda that returns a value, hence the EXPECT.
  auto scripts = [&] {
    EXPECT_TRUE(spinUntil([&] { return view.scriptCount() >= 2; }));
    return view.takeScripts();
  }();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(parseLegacyReply(scripts[0])->data, "1");
  EXPECT_EQ(parseNamespacedReply(scripts[1])->at("data"), (Json{{"scheme", "dark"}}));
}

// ---------------------------------------------------------------------------------------------

class LinkGuardTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock;
  std::vector<std::string> opened;
  // Built from dir, so it must follow it. The guard asks for this path through a callback and
  // hands accepted links to opened, so no browser is started.
  std::string logPath = dir / "open_url_log.txt";
  LinkGuard guard{clock, [this] { return logPath; }, [this](const std::string& uri) { opened.push_back(uri); }};

  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::istringstream in(testing::readFile(logPath));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(LinkGuardTest, FiveOpensPerSixtySeconds) {
  const std::string limit = "打开链接过于频繁（60 秒内已 5 次），已阻止；记录见 open_url_log.txt";
  // Later steps set the clock relative to this moment. The five opens happen at 0, 1, 2, 3 and 4
  // seconds after it.
  double first = clock.monotonic;
  for (int i = 0; i < 5; ++i) {
    auto outcome = guard.openExternalGuarded("https://a.example/" + std::to_string(i));
    EXPECT_TRUE(outcome.opened);
    EXPECT_FALSE(outcome.message);
    clock.advance(1);
  }
  auto sixth = guard.openExternalGuarded("https://a.example/6");
  EXPECT_FALSE(sixth.opened);
  EXPECT_EQ(sixth.message, limit);
  clock.monotonic = first + 59.999;
  EXPECT_FALSE(guard.openExternalGuarded("https://a.example/7").opened);  // refusals do not extend the window
  clock.monotonic = first + 60;  // exactly 60 s after the first open: it has left the window
  EXPECT_TRUE(guard.openExternalGuarded("https://a.example/8").opened);
  // The window now holds the opens at 1, 2, 3, 4 and 60 seconds, five again, so only one place had
  // been freed.
  EXPECT_FALSE(guard.openExternalGuarded("https://a.example/9").opened);
  clock.monotonic = first + 61;  // the second open has left too
  EXPECT_TRUE(guard.openExternalGuarded("https://a.example/10").opened);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://a.example/0", "https://a.example/1", "https://a.example/2",
                                              "https://a.example/3", "https://a.example/4", "https://a.example/8",
                                              "https://a.example/10"}));
  EXPECT_EQ(logLines().size(), 10u);  // refused requests are logged too
}

TEST_F(LinkGuardTest, LogLinesHoldTheTextAsSentAndMalformedOnesAreNotLogged) {
  // The fraction is cut off, not rounded: 9.75 seconds is logged as 09.
  clock.wall = 1740816309.75;  // 2025-03-01T08:05:09Z
  // The last text is built with an explicit length of 5, since a plain C string would end at its
  // zero byte and lose the c.
  for (const std::string& bad :
       std::vector<std::string>{"", "not a url", "http://exa mple.com", "no-scheme/path", "https://a.example/\"x\"",
                                "https://a.example/\n", std::string("a:b\0c", 5)}) {
    auto outcome = guard.openExternalGuarded(bad);
    EXPECT_FALSE(outcome.opened) << bad;
    EXPECT_EQ(outcome.message, "无效链接") << bad;
  }
  // Seven malformed links have not even created the log file. They also use up no places in the
  // limit of five, as the next link still opens.
  EXPECT_FALSE(std::filesystem::exists(logPath));
  EXPECT_TRUE(guard.openExternalGuarded("HTTP://Example.COM/a/../b?q=%41").opened);
  // The link is logged exactly as sent: the host keeps its capitals, the dot segment stays, and
  // %41 is not decoded.
  EXPECT_EQ(logLines(), std::vector<std::string>{"2025-03-01T08:05:09Z\tHTTP://Example.COM/a/../b?q=%41"});
  struct stat st {};
  ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  guard.openExternalGuarded("mailto:someone@example.com");
  EXPECT_EQ(logLines().size(), 2u);
  EXPECT_EQ(opened.back(), "mailto:someone@example.com");
}

TEST_F(LinkGuardTest, ALogThatCannotBeOpenedIsNeverReplaced) {
  std::filesystem::create_directories(logPath);  // in the way: cannot be opened for writing
  EXPECT_TRUE(guard.openExternalGuarded("https://a.example/").opened);
  EXPECT_TRUE(std::filesystem::is_directory(logPath));
  // Removal works only on an empty directory, so this also shows that nothing was written inside
  // it.
  std::filesystem::remove(logPath);
  testing::writeFile(dir / "history", "old line\n");
  std::filesystem::create_symlink(dir / "history", logPath);  // never written through a link
  // The link opens although its log line cannot be written, so a failing log does not hold up the
  // user.
  EXPECT_TRUE(guard.openExternalGuarded("https://b.example/").opened);
  EXPECT_EQ(testing::readFile(dir / "history"), "old line\n");
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace zq
