/*
 * Checks the page's older message set from the incoming body to the script that answers it, along
 * with the task records and the diagnostic text behind some of those messages. In the main fixture
 * a message enters through the router, which finds its handler in the action table; file work goes
 * to a background pool and comes back through the GLib loop, and the answer is caught as a script
 * by a recording view. Tests must spin that loop to see an answer, and take each one before
 * sending the next message. The environment table and the worker pool are shared by the whole
 * process, so tests that set a variable also remove it.
 */
#include "bridge/legacy_actions.h"
#include "bridge/auto_task_records.h"
#include "bridge/bridge_actions.h"
#include "bridge/diagnose_report.h"
#include "bridge/reply_channels.h"
#include "bridge/script_message_router.h"
#include "bridge_fakes.h"
#include "capabilities/desktop/link_guard.h"
#include "capabilities/desktop/native_notifier.h"
#include "capabilities/desktop/notification_action_rows.h"
#include "support/background_workers.h"
#include "support/environment.h"
#include "support/file_ops.h"
#include "support/settings_store.h"
#include "support/spawn.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

using testing::FakeChooser;
using testing::FakeNotificationCenter;
using testing::LegacyReply;
using testing::parseLegacyReply;
using testing::RecordingWebView;
using testing::ScopedEnv;
using testing::spinUntil;
using testing::TempDir;

// Handlers can look up keys without checking the body's type first: text is filed under "value",
// an object passes through, and the other kinds shown become an empty object. std::nullopt stands
// for a body that could not be expressed as JSON.
TEST(LegacyParameters, BodyBecomesTheParameterDictionary) {
  struct Case {
    const char* label;
    std::optional<Json> body;
    Json expected;
  };
  const Case cases[] = {
      {"object unchanged", Json{{"path", 1}, {"x", {{"y", true}}}}, Json{{"path", 1}, {"x", {{"y", true}}}}},
      {"text becomes value", Json("notes.txt"), Json{{"value", "notes.txt"}}},
      {"empty text too", Json(""), Json{{"value", ""}}},
      {"number", Json(42), Json::object()},
      {"Boolean", Json(true), Json::object()},
      {"array", Json::array({"a"}), Json::object()},
      {"null", Json(nullptr), Json::object()},
      {"no JSON form", std::nullopt, Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(legacyParameters(c.body), c.expected) << c.label;
}

// ---------------------------------------------------------------------------------------------

class AutoTaskRecordsTest : public ::testing::Test {
 protected:
  // Declaration order matters: the settings file lives in the directory and the records work on
  // the settings, so each member is built after what it uses and destroyed before it.
  TempDir dir;
  SettingsStore settings{dir / "settings.json"};
  AutoTaskRecords records{settings};

  std::vector<bool> enabledFlags() {
    std::vector<bool> out;
    for (const auto& r : records.records()) out.push_back(r.at("enabled").get<bool>());
    return out;
  }
};

// Creating does not look for an existing id, so the same request twice leaves two records.
// Toggling stops at the first match, while removing takes out both.
TEST_F(AutoTaskRecordsTest, CreateTwiceThenToggleFlipsOnlyTheFirstAndDeleteRemovesBoth) {
  Json request = {{"taskId", "t1"}, {"config", {{"name", "日报"}}}};
  records.create(request);
  records.create(request);
  records.create({{"taskId", "other"}});
  auto stored = records.records();
  ASSERT_EQ(stored.size(), 3u);
  // The name is lifted out of "config", and the other fields start from fixed defaults. The whole
  // object is compared, so an extra stored key would fail here.
  EXPECT_EQ(stored[0], (Json{{"id", "t1"}, {"name", "日报"}, {"enabled", true}, {"interval", 60}, {"lastRun", 0}}));
  EXPECT_EQ(stored[2].at("name"), "");

  records.toggle({{"taskId", "t1"}});
  EXPECT_EQ(enabledFlags(), (std::vector<bool>{false, true, true}));
  records.toggle({{"taskId", "t1"}});
  EXPECT_EQ(enabledFlags(), (std::vector<bool>{true, true, true}));

  records.remove({{"taskId", "t1"}});
  ASSERT_EQ(records.records().size(), 1u);
  EXPECT_EQ(records.records()[0].at("id"), "other");
  // The records survive a new store on the same file (a restart).
  SettingsStore reopened(dir / "settings.json");
  EXPECT_EQ(AutoTaskRecords(reopened).records().size(), 1u);
}

// Ids are compared as text. A request whose taskId is missing or not text matches records whose id
// is not text either, which is why both {} and 7 hit the second record and "7" hits none. A record
// created without a taskId gets the text id "", so only the request with "" reaches it.
TEST_F(AutoTaskRecordsTest, RequestWithoutTextIdMatchesRecordsWithoutTextId) {
  records.create({{"taskId", "named"}});
  records.create({{"taskId", 7}, {"config", {{"name", 3}}}});  // any value is kept as it is
  records.create({{"config", "not an object"}});               // id ""
  EXPECT_EQ(records.records()[1].at("id"), 7);
  EXPECT_EQ(records.records()[1].at("name"), 3);

  records.toggle(Json::object());  // no taskId: the first record whose id is not a text
  EXPECT_EQ(enabledFlags(), (std::vector<bool>{true, false, true}));
  records.toggle({{"taskId", 7}});  // a number is no id either
  EXPECT_EQ(enabledFlags(), (std::vector<bool>{true, true, true}));
  records.toggle({{"taskId", "7"}});  // matches nothing: nothing stored
  EXPECT_EQ(enabledFlags(), (std::vector<bool>{true, true, true}));
  records.remove({{"taskId", ""}});  // "" is a text id
  EXPECT_EQ(records.records().size(), 2u);
}

// One stray element makes the whole stored list count as empty, and the next create then replaces
// it: one record remains, not two.
TEST_F(AutoTaskRecordsTest, StoredValueThatIsNotAnArrayOfObjectsCountsAsEmpty) {
  settings.set("sched", Json::array({{{"id", "a"}}, "stray"}));
  EXPECT_EQ(records.records(), Json::array());
  records.create({{"taskId", "b"}});
  EXPECT_EQ(records.records().size(), 1u);
  settings.set("sched", Json::array({{{"id", "a"}, {"enabled", "yes"}}}));
  records.toggle({{"taskId", "a"}});  // a non-Boolean "enabled" counts as true
  EXPECT_EQ(records.records()[0].at("enabled"), false);
}

// ---------------------------------------------------------------------------------------------

class LegacyActionsTest : public ::testing::Test {
 protected:
  // The order of these members is a rule: services hold references to, or lambdas over, members
  // declared above them, and destruction runs in reverse. The settings file sits beside the data
  // folder, not in it, so it does not show up in listings of that folder.
  TempDir dir;
  std::string data = dir / "data";
  GlibEventLoop loop;
  RecordingWebView view;
  ReplyChannels replies{loop, [this] { return &view; }, {}};
  SettingsStore settings{dir / "settings.json"};
  FakeNotificationCenter center;
  NativeNotifier notifier{center};
  // Nothing here moves this clock, so links opened in one test all fall within the guard's time
  // window, however slowly the test runs.
  ManualClock clock;
  // Links that pass the guard are collected here instead of being launched.
  std::vector<std::string> opened;
  LinkGuard guard{clock, [this] { return data + "/open_url_log.txt"; },
                  [this](const std::string& uri) { opened.push_back(uri); }};
  FakeChooser chooser;
  bool hasUpdater = false;
  int updateChecks = 0;
  // File work runs on the real shared pool, so its answers arrive later and from another thread by
  // way of postToMain. The bool from runInBackground says whether the pool took the task; on false
  // the action has to answer by itself.
  LegacyActions actions{LegacyActions::Services{
      .replies = replies,
      .settings = settings,
      .linkGuard = guard,
      .folderChooser = chooser,
      .runInBackground = [](LegacyActions::Task task) { return BackgroundWorkers::shared().post(std::move(task)); },
      .postToMain = [this](LegacyActions::Task task) { loop.post(std::move(task)); },
      .dataDir = [this] { return data; },
      .appVersion = [] { return std::string("2.3.4"); },
      .diagnoseReport = [] { return std::string("report\n"); },
      .startUpdateCheck =
          [this] {
            // False means there is no updater, which the action reports as an error. The counter
            // moves only when a check really starts.
            if (!hasUpdater) return false;
            ++updateChecks;
            return true;
          }}};
  // The legacy messages as the page sends them: through the action table.
  ActionTable table = bridgeActionTable();
  // The router is built before SetUp registers the handlers, and one test adds more later, so it
  // has to consult this same table at the time a message arrives.
  ScriptMessageRouter router{table, replies, [] { return false; }, {}};

  // The data folder must exist before a message is sent: relative paths resolve against it, and
  // writing does not create parent folders.
  void SetUp() override {
    std::filesystem::create_directories(data);
    addLegacyActions(table, actions);
    addNotificationActions(table, notifier, replies);
  }

  // The fixture's services with other reply channels and another way of running file work.
  LegacyActions::Services servicesWith(ReplyChannels& channels, std::function<bool(LegacyActions::Task)> run) {
    return LegacyActions::Services{.replies = channels,
                                   .settings = settings,
                                   .linkGuard = guard,
                                   .folderChooser = chooser,
                                   .runInBackground = std::move(run),
                                   .postToMain = [this](LegacyActions::Task task) { loop.post(std::move(task)); },
                                   .dataDir = [this] { return data; },
                                   .appVersion = [] { return std::string("2.3.4"); },
                                   .diagnoseReport = [] { return std::string(); },
                                   .startUpdateCheck = [] { return false; }};
  }
  // Lets every reply queued so far reach the view.
  void drainLoop() {
    bool marker = false;
    // The marker is queued behind what was posted earlier, so once it has run, those posts have
    // run too. This makes a later check for zero scripts meaningful.
    loop.post([&] { marker = true; });
    ASSERT_TRUE(spinUntil([&] { return marker; }));
  }

  // Spins the loop until a script arrives, then insists on exactly one, so a duplicate answer or
  // one left over from an earlier message fails here. EXPECT is used because ASSERT needs a void
  // function; the early return keeps scripts[0] from being read when nothing came.
  LegacyReply nextReply() {
    EXPECT_TRUE(spinUntil([&] { return view.scriptCount() > 0; }));
    auto scripts = view.takeScripts();
    EXPECT_EQ(scripts.size(), 1u);
    if (scripts.empty()) return {};
    auto reply = parseLegacyReply(scripts[0]);
    EXPECT_TRUE(reply) << scripts[0];
    return reply.value_or(LegacyReply{});
  }
  // Works as a blocking call. It suits only messages that answer: for a silent one the wait runs
  // out and the test fails.
  LegacyReply send(const std::string& name, const std::optional<Json>& body) {
    router.didReceive(name, body);
    return nextReply();
  }
};

TEST_F(LegacyActionsTest, ReadFileFindsItsPathThroughTheFallbacks) {
  // The quote, the backslash followed by n, the real newline and the CRLF must survive being
  // embedded in a script and parsed back out.
  testing::writeFile(data + "/note.txt", "it's\\n\nline two\r\n");
  testing::writeFile(dir / "abs.txt", "absolute");
  testing::writeFile(dir / "latin1.txt", "caf\xe9");
  TempDir home;
  ScopedEnv env("HOME", home.path());
  testing::writeFile(home / "h.txt", "from home");
  const LegacyReply fail{"readFile", false, "", "读取失败"};
  struct Case {
    const char* label;
    std::optional<Json> body;
    LegacyReply expected;
  };
  // The path is the first of "path" and "value" that holds text. A number is skipped, but an empty
  // string is text and is used, so it names the data folder, which cannot be read as a file. The
  // body 5 ends there as well, since it turns into an empty dictionary. The Latin-1 byte E9 is not
  // repaired: the read fails as a whole.
  const Case cases[] = {
      {"text body is the path", Json("note.txt"), {"readFile", true, "it's\\n\nline two\r\n", ""}},
      {"numeric body reads the data folder itself", Json(5), fail},
      {"numeric path falls back to value",
       Json{{"path", 1}, {"value", "note.txt"}},
       {"readFile", true, "it's\\n\nline two\r\n", ""}},
      {"empty path is used, no fallback", Json{{"path", ""}, {"value", "note.txt"}}, fail},
      {"tilde", Json{{"path", "~/h.txt"}}, {"readFile", true, "from home", ""}},
      {"absolute", Json{{"path", dir / "abs.txt"}}, {"readFile", true, "absolute", ""}},
      {"missing file", Json{{"path", "nope.txt"}}, fail},
      {"not UTF-8", Json{{"path", dir / "latin1.txt"}}, fail},
  };
  for (const auto& c : cases) EXPECT_EQ(send("readFile", c.body), c.expected) << c.label;
}

// Unlike reading, writing has no fallback to "value", so a plain text body lacks both parameters.
// An empty path counts as missing, but empty content is valid and empties the file.
TEST_F(LegacyActionsTest, WriteFileNeedsPathAndContent) {
  const LegacyReply missing{"writeFile", false, "", "参数不全"};
  EXPECT_EQ(send("writeFile", Json{{"content", "x"}}), missing);
  EXPECT_EQ(send("writeFile", Json{{"path", ""}, {"content", "x"}}), missing);
  EXPECT_EQ(send("writeFile", Json{{"path", "a.txt"}}), missing);
  EXPECT_EQ(send("writeFile", Json("a.txt")), missing);  // a text body is "value" only
  EXPECT_FALSE(std::filesystem::exists(data + "/a.txt"));

  // On success the data is the resolved path, not the relative one that was sent.
  EXPECT_EQ(send("writeFile", Json{{"path", "a.txt"}, {"content", "第一"}}),
            (LegacyReply{"writeFile", true, data + "/a.txt", ""}));
  EXPECT_EQ(testing::readFile(data + "/a.txt"), "第一");
  EXPECT_EQ(send("writeFile", Json{{"path", data + "/a.txt"}, {"content", ""}}).success, true);
  EXPECT_EQ(testing::readFile(data + "/a.txt"), "");

  // Failures past the parameter check carry the system's own error text, here for ENOENT, where
  // readFile gives one fixed message.
  LegacyReply noFolder = send("writeFile", Json{{"path", "missing/b.txt"}, {"content", "x"}});
  EXPECT_FALSE(noFolder.success);
  EXPECT_EQ(noFolder.error, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(data + "/missing"));
}

TEST_F(LegacyActionsTest, ListFilesLeavesOutHiddenNames) {
  std::filesystem::create_directories(data + "/list/sub");
  testing::writeFile(data + "/list/.hidden", "");
  testing::writeFile(data + "/list/a.txt", "");
  LegacyReply reply = send("listFiles", Json{{"path", "list"}});
  ASSERT_TRUE(reply.success);
  // The data field is itself JSON text holding an array, so it needs a second parse. Directory
  // order is not fixed, hence the sort.
  auto names = parseJson(reply.data)->get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(send("listFiles", Json("nope")), (LegacyReply{"listFiles", false, "", "失败"}));
  EXPECT_EQ(send("listFiles", Json{{"path", data + "/list/a.txt"}}), (LegacyReply{"listFiles", false, "", "失败"}));
}

TEST_F(LegacyActionsTest, EnvironmentIsChangedOnlyWithAValidKeyAndValue) {
  // The table outlives a single test, so a value left from an earlier run in this process is
  // cleared first.
  ProcessEnvironment::shared().unset("ZQ_LEGACY_TEST");
  const LegacyReply missing{"setEnvVar", false, "", "缺少key/value"};
  EXPECT_EQ(send("setEnvVar", Json("ZQ_LEGACY_TEST")), missing);
  EXPECT_EQ(send("setEnvVar", Json{{"key", "ZQ_LEGACY_TEST"}, {"value", 1}}), missing);
  // An environment entry is NAME=value ended by a NUL, so a name may not be empty or contain
  // either character. The length 3 keeps the NUL inside the third key; without it the string would
  // be just "A".
  for (const std::string& key : {std::string(""), std::string("A=B"), std::string("A\0B", 3)}) {
    EXPECT_EQ(send("setEnvVar", Json{{"key", key}, {"value", "v"}}),
              (LegacyReply{"setEnvVar", false, "", "无效的环境变量"}));
  }
  // "A=B" must not have been split, nor "A\0B" cut short: both would have left a variable A
  // behind.
  EXPECT_FALSE(ProcessEnvironment::shared().get("A"));
  EXPECT_EQ(send("setEnvVar", Json{{"key", "ZQ_LEGACY_TEST"}, {"value", "a=b c"}}),
            (LegacyReply{"setEnvVar", true, "ZQ_LEGACY_TEST=a=b c", ""}));
  EXPECT_EQ(ProcessEnvironment::shared().get("ZQ_LEGACY_TEST"), "a=b c");

  LegacyReply env = send("getEnvVars", std::nullopt);
  ASSERT_TRUE(env.success);
  EXPECT_EQ(parseJson(env.data)->at("ZQ_LEGACY_TEST"), "a=b c");
  ProcessEnvironment::shared().unset("ZQ_LEGACY_TEST");
}

// When the pool refuses a task, the page still gets an answer, and each action words it its own
// way: writeFile describes EAGAIN, the other two use their usual failure text.
TEST_F(LegacyActionsTest, ExhaustedPoolAnswersEachFileActionsError) {
  testing::OneBusyWorker busy;
  ASSERT_TRUE(busy.busy());
  auto& pool = busy.pool;
  LegacyActions limited(
      servicesWith(replies, [&pool](LegacyActions::Task task) { return pool.post(std::move(task)); }));
  testing::writeFile(data + "/note.txt", "n");
  // These calls bypass the router, so the bodies are turned into parameters by hand as the router
  // would do. The file exists and "" lists the data folder, so the failures can come only from the
  // refused task.
  limited.readFile(legacyParameters(Json("note.txt")));
  limited.writeFile(legacyParameters(Json{{"path", "w.txt"}, {"content", "x"}}));
  limited.listFiles(legacyParameters(Json{{"path", ""}}));
  EXPECT_TRUE(spinUntil([&] { return view.scriptCount() >= 3; }));
  std::vector<LegacyReply> got;
  for (const auto& script : view.takeScripts()) got.push_back(parseLegacyReply(script).value_or(LegacyReply{}));
  // The answers are compared in call order as well as in content.
  EXPECT_EQ(got, (std::vector<LegacyReply>{{"readFile", false, "", "读取失败"},
                                           {"writeFile", false, "", fileops::describeError(EAGAIN)},
                                           {"listFiles", false, "", "失败"}}));
  EXPECT_FALSE(std::filesystem::exists(data + "/w.txt"));
}

// Tasks are accepted but kept, then run once the actions and the reply channels are destroyed. A
// task must therefore own what it needs and find out that its owner is gone before it replies.
TEST_F(LegacyActionsTest, FileWorkFinishingAfterItsOwnerIsGoneTouchesNothing) {
  std::vector<LegacyActions::Task> held;
  auto channels = std::make_unique<ReplyChannels>(
      loop, [this] { return &view; }, Logger());
  auto owner = std::make_unique<LegacyActions>(servicesWith(*channels, [&held](LegacyActions::Task task) {
    held.push_back(std::move(task));
    return true;
  }));
  testing::writeFile(data + "/note.txt", "n");
  owner->readFile(legacyParameters(Json("note.txt")));
  owner->writeFile(legacyParameters(Json{{"path", "w.txt"}, {"content", "x"}}));
  owner->listFiles(legacyParameters(Json{{"path", ""}}));
  ASSERT_EQ(held.size(), 3u);
  // The actions were given a reference to the channels, so they go first.
  owner.reset();
  channels.reset();  // what the work would reply through is gone too
  // Running and destroying the tasks on another thread matches a late worker. The join comes
  // before the drain, so whatever they posted is already queued when the marker goes in.
  std::thread late([&held] {
    for (auto& task : held) task();
    held.clear();
  });
  late.join();
  drainLoop();
  EXPECT_EQ(view.scriptCount(), 0u);
}

// Variables set by the page live in the host's own table. The test looks from three sides: getenv
// stays null, getEnvVars shows the new value, and a child process inherits it.
TEST_F(LegacyActionsTest, SetEnvVarChangesTheHostsTableWhichChildrenReceive) {
  const char* name = "ZQ_LEGACY_TABLE_TEST";
  ASSERT_EQ(::getenv(name), nullptr);
  EXPECT_EQ(send("setEnvVar", Json{{"key", name}, {"value", "表 v1"}}),
            (LegacyReply{"setEnvVar", true, std::string(name) + "=表 v1", ""}));
  EXPECT_EQ(send("setEnvVar", Json{{"key", name}, {"value", "表 v2"}}).success, true);  // overwrites
  // The C library's environment block is never changed after start-up: other threads read it
  // without our lock.
  EXPECT_EQ(::getenv(name), nullptr);
  LegacyReply env = send("getEnvVars", std::nullopt);
  ASSERT_TRUE(env.success);
  EXPECT_EQ(parseJson(env.data)->at(name), "表 v2");

  SpawnRequest request;
  request.program = "/bin/sh";
  // The shell expands the name from the environment it was started with, and printf %s adds no
  // newline, so the output must equal the value exactly. The request itself sets no variables.
  request.args = {"sh", "-c", std::string("printf %s \"$") + name + "\""};
  PipedSpawn child = spawnWithOutputPipes(request);
  ASSERT_TRUE(child.spawned.ok());
  std::string out;
  char buffer[256];
  // Reads until end of file or an error, and only then waits for the child: waiting first could
  // hang if the child filled the pipe. One read may return part of the text, so the pieces are
  // joined.
  for (ssize_t n; (n = ::read(child.outFd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(child.outFd);
  ::close(child.errFd);
  waitForChild(child.spawned.pid);
  EXPECT_EQ(out, "表 v2");
  ProcessEnvironment::shared().unset(name);
}

TEST_F(LegacyActionsTest, AutoTaskActionsAnswerOK) {
  EXPECT_EQ(send("createAutoTask", Json{{"taskId", "t"}}), (LegacyReply{"createAutoTask", true, "OK", ""}));
  // No record has this id, yet the answer is still OK: the reply confirms the request, not a
  // change.
  EXPECT_EQ(send("toggleAutoTask", Json{{"taskId", "none"}}), (LegacyReply{"toggleAutoTask", true, "OK", ""}));
  EXPECT_EQ(send("deleteAutoTask", Json{{"taskId", "t"}}), (LegacyReply{"deleteAutoTask", true, "OK", ""}));
  // Removing the last record leaves an empty array under the key, not a missing key.
  EXPECT_EQ(settings.value("sched"), Json::array());
}

TEST_F(LegacyActionsTest, OpenURLGoesThroughTheGuard) {
  EXPECT_EQ(send("openURL", Json{{"url", 5}}), (LegacyReply{"openURL", false, "", "无效链接"}));
  // A text body lands under "value", which is not consulted here, so even a well-formed address is
  // refused.
  EXPECT_EQ(send("openURL", Json("https://example.com")), (LegacyReply{"openURL", false, "", "无效链接"}));
  EXPECT_FALSE(std::filesystem::exists(data + "/open_url_log.txt"));
  EXPECT_EQ(send("openURL", Json{{"url", "not a url"}}), (LegacyReply{"openURL", false, "", "无效链接"}));
  // Five links pass after the malformed one, so a refused address does not use up the limit. The
  // next request is the sixth within the window, and only the five accepted links reach the
  // opener.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(send("openURL", Json{{"url", "https://example.com/" + std::to_string(i)}}),
              (LegacyReply{"openURL", true, "opened", ""}));
  }
  LegacyReply refused = send("openURL", Json{{"url", "https://example.com/6"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "打开链接过于频繁（60 秒内已 5 次），已阻止；记录见 open_url_log.txt");
  EXPECT_EQ(opened.size(), 5u);
}

TEST_F(LegacyActionsTest, SmallAnswers) {
  EXPECT_EQ(send("appVersion", std::nullopt), (LegacyReply{"appVersion", true, "2.3.4", ""}));
  EXPECT_EQ(send("oneClickDiagnose", std::nullopt), (LegacyReply{"oneClickDiagnose", true, "report\n", ""}));
  EXPECT_EQ(send("checkForUpdates", std::nullopt), (LegacyReply{"checkForUpdates", false, "", "当前版本未内置更新器"}));
  hasUpdater = true;
  EXPECT_EQ(send("checkForUpdates", std::nullopt), (LegacyReply{"checkForUpdates", true, "checking", ""}));
  EXPECT_EQ(updateChecks, 1);
  // A name the table does not know gets a different error from a known name that has no handler
  // yet, which is reported as unsupported.
  EXPECT_EQ(send("fooBar", Json("x")), (LegacyReply{"fooBar", false, "", "未知方法: fooBar"}));
}

// These names are known from the start but answer "unsupported" until someone registers a handler.
// From then on the handler is responsible for replying; the ones here stay silent, so no script
// appears.
TEST_F(LegacyActionsTest, CommandRunnerNamesWaitForTheirHandler) {
  const std::vector<std::string> names = {"executeCommand", "shellExec", "gitStatus",     "gitLog",        "gitBranch",
                                          "gitDiff",        "gitPull",   "createProject", "runAppleScript"};
  for (const auto& name : names) {
    EXPECT_EQ(send(name, Json::object()), (LegacyReply{name, false, "", "不支持: " + name}));
  }
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& name : names) {
    ASSERT_TRUE(table.onMessage(name, [&calls, name](const Json& params) { calls.emplace_back(name, params); }));
  }
  for (const auto& name : names) router.didReceive(name, Json("ls"));
  // The calls are checked without spinning the loop: the router runs a handler inside didReceive,
  // with the body already turned into parameters.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].first, "executeCommand");
  EXPECT_EQ(calls[0].second, (Json{{"value", "ls"}}));
  EXPECT_EQ(view.scriptCount(), 0u);
}

TEST_F(LegacyActionsTest, ShowNotificationNeverAnswers) {
  router.didReceive("showNotification", Json("正文"));
  router.didReceive("showNotification", Json{{"title", 1}, {"body", 2}});
  // Delivery now fails, and the page must not hear of that either.
  center.delivers = false;
  router.didReceive("showNotification", Json{{"title", ""}, {"body", "b"}, {"value", "v"}});
  ASSERT_EQ(center.posts.size(), 3u);
  // A text body becomes the notification's text under a default title. Numbers are ignored, so the
  // second post falls back to the default text. The third, sent with an empty title, ends up with
  // another title than the missing one did, and its "body" wins over "value".
  EXPECT_EQ(center.posts[0].title, "Zoqen人工智能");
  EXPECT_EQ(center.posts[0].body, "正文");
  EXPECT_EQ(center.posts[1].body, "任务完成");
  EXPECT_EQ(center.posts[2].title, "ZoqenAI");
  EXPECT_EQ(center.posts[2].body, "b");
  bool ticked = false;
  // Same marker as in drainLoop: a wrongly queued answer would have reached the view by the time
  // it runs.
  loop.post([&] { ticked = true; });
  spinUntil([&] { return ticked; });
  EXPECT_EQ(view.scriptCount(), 0u);
}

TEST_F(LegacyActionsTest, FolderPanelsOpenAfterTheHandlerAndAnswerWithTheirOwnName) {
  router.didReceive("selectFolder", Json::object());
  router.didReceive("openFolderPicker", Json::object());
  EXPECT_TRUE(chooser.pending.empty());  // queued, not opened inside the message
  ASSERT_TRUE(spinUntil([&] { return chooser.pending.size() == 2; }));
  // The panels are answered in reverse order, which shows that each callback remembers the message
  // it belongs to. A result matched by arrival order would carry the wrong name.
  chooser.pending[1](dir / "chosen");
  EXPECT_EQ(nextReply(), (LegacyReply{"openFolderPicker", true, dir / "chosen", ""}));
  // No folder chosen means the user cancelled: success is false, but the error stays empty.
  chooser.pending[0](std::nullopt);
  EXPECT_EQ(nextReply(), (LegacyReply{"selectFolder", false, "", ""}));
}

TEST(DiagnoseReport, SixLinesWithTheFixedLast) {
  TempDir resources;
  // The values are the system text, the port, the level and the resource folder. The "macOS:"
  // label and the last line are fixed text, whatever the system or the number of registered
  // handlers.
  std::string withoutEntry = diagnoseReport({"Debian 12 (Linux 6.1)", 8898, 0, resources.path()});
  EXPECT_EQ(withoutEntry,
            "=== Zoqen人工智能 诊断报告 ===\nmacOS: Debian 12 (Linux 6.1)\nHTTP服务: Native原生(端口8898) 层级:0\n"
            "资源路径: " +
                resources.path() + "\nbrambix.html: ❌缺失\n桥接方法: 20个已注册\n");
  // The entry page is looked up again for each report, so creating it between the two calls
  // changes the line. Port 0 is printed as it is.
  testing::writeFile(resources / "brambix.html", "<html>");
  std::string withEntry = diagnoseReport({"x", 0, 3, resources.path()});
  EXPECT_NE(withEntry.find("HTTP服务: Native原生(端口0) 层级:3\n"), std::string::npos);
  EXPECT_NE(withEntry.find("brambix.html: ✅存在\n"), std::string::npos);
  // This text depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(operatingSystemVersionText().empty());
}

}  // namespace
}  // namespace zq
