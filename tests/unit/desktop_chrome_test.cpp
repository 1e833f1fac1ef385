// The desktop citizen's core: the start-at-login entry, the menu's commands, the status item's
// state, the hot key, the quit prompt and the web view's new-window policy.
#include "app/host_dialogs.h"
#include "app/hot_key_controller.h"
#include "app/launch_agent.h"
#include "app/main_menu.h"
#include "app/quit_flow.h"
#include "app/status_item_controller.h"
#include "app/ui_commands.h"
#include "manual_loop.h"
#include "platform/alerts.h"
#include "platform/application_shell.h"
#include "platform/global_hot_key.h"
#include "platform/status_item.h"
#include "test_support.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace zq {
namespace {

using testing::ManualLoop;
using testing::RecordingWebView;
using testing::ScopedEnv;
using testing::TempDir;

// Stands in for the window system by appending a short word to calls for each request, so a test
// can compare the whole sequence and its order. isActive answers from the field active, which a
// test sets before it presses a key. hasVisibleWindows is fixed at false and the became-active
// handler is dropped, so neither can influence a test here.
class FakeShell : public ApplicationShell {
 public:
  void activate() override { calls.push_back("activate"); }
  void hide() override { calls.push_back("hide"); }
  bool isActive() const override { return active; }
  bool hasVisibleWindows() const override { return false; }
  void orderFrontFirstMainWindow() override { calls.push_back("front"); }
  void beep() override { calls.push_back("beep"); }
  void showAboutPanel(const std::string& name, const std::string& version) override {
    // Joins name and version into one entry, which lets the menu test check both with a single
    // string comparison.
    calls.push_back("about " + name + " " + version);
  }
  void setBecameActiveHandler(std::function<void()>) override {}
  bool active = false;
  std::vector<std::string> calls;
};

// Keeps the installed menus and the command callback, so a test plays the user by calling
// onCommand. setChecked ignores which command it is told about and appends the value, which makes
// checks a history of marks over all commands: a second identical mark still adds an entry.
class FakeMenuBar : public MenuBar {
 public:
  void install(const std::vector<MenuSpec>& m, std::function<void(MenuCommand)> on) override {
    menus = m;
    onCommand = std::move(on);
  }
  void setChecked(MenuCommand, bool value) override { checks.push_back(value); }
  std::vector<MenuSpec> menus;
  std::function<void(MenuCommand)> onCommand;
  std::vector<bool> checks;
};

// Holds what the user would see. The title starts as "unset" and the icon as Running, so a test
// that finds an empty title and the Idle icon after installing knows that the controller wrote
// them and did not merely leave the defaults.
class FakeStatusItem : public StatusItem {
 public:
  void install(const std::string&, const std::string& name, std::vector<StatusMenuItem> m) override {
    accessibleName = name;
    menu = std::move(m);
  }
  // at() throws for an index outside the installed menu, so enabling an item before install, or
  // with a wrong index, fails the test instead of writing past the vector.
  void setItemEnabled(size_t index, bool enabled) override { menu.at(index).enabled = enabled; }
  void setAppearance(const std::string& t, StatusIcon i) override {
    title = t;
    icon = i;
  }
  std::string accessibleName, title = "unset";
  StatusIcon icon = StatusIcon::Running;
  std::vector<StatusMenuItem> menu;
};

// Collects the shown texts, with their parts joined by "|", and holds back the callback, so
// nothing is answered until the test calls dismiss or choose. A later alert or warning overwrites
// the stored callback of its kind, so a test must answer one before the next is shown if it needs
// both answers.
class FakeAlerts : public Alerts {
 public:
  void showAlert(const std::string& message, const std::string& button, std::function<void()> done) override {
    alerts.push_back(message + "|" + button);
    dismiss = std::move(done);
  }
  void showWarning(const std::string& message, const std::string& informative, const std::string& first,
                   const std::string& second, std::function<void(int)> chosen) override {
    warnings.push_back(message + "|" + informative + "|" + first + "|" + second);
    choose = std::move(chosen);
  }
  std::vector<std::string> alerts, warnings;
  std::function<void()> dismiss;
  std::function<void(int)> choose;
};

// ---- Start at login -----------------------------------------------------------------------

// The Exec value read back the way a desktop reads it: the key file's string escapes, then the
// field codes ("%%" is a literal percent sign, any other code is expanded), then the quoting.
std::vector<std::string> execArgv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  // If the entry does not parse, out stays empty and programRun reports an argv of 0, so the
  // caller's comparison fails with a readable text.
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // This call undoes the first layer, the key file's own escapes, so a doubled backslash comes
    // back as one. It returns null for a missing key, which the loop below reads as an empty
    // string.
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    bool fieldCode = false;
    for (const char* p = exec ? exec : ""; *p; ++p) {
      if (*p != '%') {
        expanded += *p;
        continue;
      }
      // The pair "%%" gives one percent sign, and the extra step over the second one keeps it from
      // starting another code: "100%% %%u" becomes "100% %u", with no field code found.
      if (p[1] == '%') {
        expanded += '%';
        ++p;
      } else {
        // A launcher would replace such a code with something else or nothing, so the path would
        // no longer be what was written. One of them is enough to make the whole result empty.
        fieldCode = true;
      }
    }
    g_free(exec);
    int argc = 0;
    char** argv = nullptr;
    // Quoting is undone last, after the percent signs, in the order a launcher uses. argv is
    // filled only on success, so it is also freed only here.
    if (!fieldCode && g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
      g_strfreev(argv);
    }
  }
  g_key_file_free(file);
  return out;
}

// The program an Exec argv runs: itself, or the path the shell is told to run as its $0.
std::string programRun(const std::vector<std::string>& argv) {
  if (argv.size() == 1) return argv[0];
  // In this form the path is an argument of the shell, not part of its script. The script expands
  // "$0" inside double quotes, so blanks or dollar signs in the path are not interpreted a second
  // time.
  if (argv.size() == 4 && argv[0] == "/bin/sh" && argv[1] == "-c" && argv[2] == "exec \"$0\"") return argv[3];
  // The text cannot equal an absolute path, so an unexpected shape fails the comparison and shows
  // how many words there were.
  return "<unexpected argv of " + std::to_string(argv.size()) + ">";
}

// Sends each path through desktopEntry and back through execArgv and programRun, which must return
// the same bytes. Since those two readers are this test's own model of a desktop, one entry is
// also launched through GIO at the end.
TEST(LaunchAgentTest, ExecNamesTheExecutableWhateverItsCharacters) {
  // The paths aim at the separate layers: backslashes, tab and newline at the key file's escapes,
  // percent signs at the field codes, quotes, dollars and backticks at the shell quoting, and the
  // last one at the key and group syntax.
  const std::vector<std::string> paths = {
      "/opt/Zoqen人工智能/bin/Zoqen人工智能",
      "/home/a b/My Apps/zq",
      "/x/it's \"quoted\"",
      "/x/back\\slash\\\\two",
      "/x/$HOME and ${PATH}",
      "/x/`id` $(id)",
      "/x/100% %u %f %%",
      "/x/semi;colon&pipe|<in>~*?#(paren)",
      "/x/tab\there",
      "/x/new\nline",
      "/x/=equals[group]",
  };
  for (const auto& path : paths) {
    std::string entry = LaunchAgent::desktopEntry(path);
    EXPECT_EQ(programRun(execArgv(entry)), path) << entry;
    // One line per key: nothing in the path may start a line of its own.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 7) << entry;
  }
  // GIO launches the entry the way a session's autostart does, and the program it starts is
  // the one named. (GIO's own check that the program exists reads "%%" unexpanded, so no percent
  // sign here.)
  TempDir dir;
  std::filesystem::create_directory(dir / "a b");
  // Quotes, a dollar sign and a trailing backslash are in the file name, while the blank is in the
  // folder name as well.
  std::string program = dir / "a b/zq 'x' $y \"q\" \\";
  // The script writes its own $0 to the file "ran", so the test learns which path was really
  // started and not just that something ran.
  testing::writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + dir / "ran" + "'\n");
  ::chmod(program.c_str(), 0755);
  GKeyFile* file = g_key_file_new();
  std::string entry = LaunchAgent::desktopEntry(program);
  ASSERT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  // GIO returns null for an entry it cannot use, and the assertion below stops the test before the
  // launch would work on that null.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr));
  // The program runs as a separate process and writes its file some time after the launch call
  // returns, hence the wait of up to 10 seconds.
  EXPECT_TRUE(testing::spinUntil([&] { return testing::readFile(dir / "ran") == program; }, 10.0))
      << testing::readFile(dir / "ran");
  g_object_unref(info);
  g_key_file_free(file);
}

// The written entry as a session's autostart reads it: GIO must accept it and the program it
// starts must be the executable, whatever the characters of its path.
TEST(LaunchAgentTest, GioLoadsAndLaunchesTheWrittenEntryForEveryPath) {
  // Here the names go through enableFor and a file on disk, and percent signs are among them, both
  // literal and in the shape of a field code.
  const std::vector<std::string> names = {"a b",  "it's \"q\"", "$HOME ${x}", "back\\slash", "`id`",
                                          "100%", "a%%b %u",    "人工智能",   "new\nline"};
  // A fresh folder and configuration home for each name ensure that an entry left by the previous
  // name cannot be the one that is launched.
  for (const auto& name : names) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
    std::filesystem::create_directory(dir / name);
    // The name is used for the folder and again inside the file name: "a b" gives "a b/zqa b"
    // under the temporary folder.
    std::string program = dir / (name + "/zq" + name);
    std::string ran = dir / "ran";
    testing::writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + ran + "'\n");
    ::chmod(program.c_str(), 0755);
    // The entry names the resolved executable, so the expected path must be resolved too, or a
    // link above the temporary folder would make the comparison fail.
    program = std::filesystem::canonical(program);
    ASSERT_TRUE(LaunchAgent::enableFor(program)) << name;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(LaunchAgent::entryPath().c_str());
    ASSERT_NE(info, nullptr) << name << "\n" << testing::readFile(LaunchAgent::entryPath());
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    // GLib sets the error only when the launch fails, and it then belongs to the caller.
    if (error) g_error_free(error);
    EXPECT_TRUE(testing::spinUntil([&] { return testing::readFile(ran) == program; }, 10.0))
        << name << ": ran " << testing::readFile(ran);
    g_object_unref(info);
  }
}

// There is no stored flag beside the file: enabled means that the entry exists. The steps build on
// each other's state on disk, so their order matters.
TEST(LaunchAgentTest, EntryNamesTheResolvedExecutableAndItsPresenceIsTheState) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  std::string target = dir / "real exe";
  testing::writeFile(target, "#!/bin/sh\n");
  std::filesystem::create_symlink(target, dir / "link");

  EXPECT_EQ(LaunchAgent::entryPath(), dir / "config/autostart/com.zoqen.ai.desktop");
  EXPECT_FALSE(LaunchAgent::isEnabled());
  EXPECT_FALSE(LaunchAgent::enableFor(dir / "missing"));  // nothing to name: nothing written
  EXPECT_FALSE(LaunchAgent::isEnabled());

  ASSERT_TRUE(LaunchAgent::enableFor(dir / "link"));  // the autostart folder is created
  EXPECT_TRUE(LaunchAgent::isEnabled());
  // One word means the plain form of Exec, without the shell, and it is the target's path although
  // enableFor was given the link.
  EXPECT_EQ(execArgv(testing::readFile(LaunchAgent::entryPath())), std::vector<std::string>{target});
  struct stat st {};
  ASSERT_EQ(::stat(LaunchAgent::entryPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LaunchAgent::disable();
  EXPECT_FALSE(LaunchAgent::isEnabled());
  LaunchAgent::disable();  // a missing file is fine

  // A write that cannot happen: the autostart "folder" is a file.
  std::filesystem::remove_all(dir / "config/autostart");
  // With a file in the folder's place neither the folder nor an entry below it can be created.
  // Unlike a folder without write permission, this also fails for root.
  testing::writeFile(dir / "config/autostart", "x");
  EXPECT_FALSE(LaunchAgent::enableFor(target));
}

// The toggle goes by the presence of the entry and not by what it contains. The first click
// therefore removes an entry written by someone else, the second fails to write one, and a second
// menu with an existing executable succeeds.
TEST(LaunchAgentTest, MenuToggleRemovesAForeignEntryAndSignalsAFailedWrite) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path());
  // The test writes the entry itself before any call to enableFor, so it must create the folder
  // too.
  std::filesystem::create_directories(dir / "autostart");
  testing::writeFile(LaunchAgent::entryPath(), "[Desktop Entry]\nExec=someone-else\n");
  FakeMenuBar bar;
  FakeShell shell;
  MainMenu menu({.bar = bar,
                 .shell = shell,
                 .webView = [] { return nullptr; },
                 .quit = [] {},
                 .version = "1.0",
                 .executable = dir / "bundle/bin/missing"});

  menu.setupMainMenu();  // the mark shows the entry present at this moment
  // The reference points into the menus kept by the fake and stays valid because install is not
  // called again on this bar. The login item is expected at the end of the first menu.
  const MenuEntry& item = bar.menus.at(0).entries.back();
  EXPECT_EQ(item.title, "开机自动启动");
  EXPECT_TRUE(item.checkable && item.checked);

  bar.onCommand(MenuCommand::LaunchAtLogin);
  EXPECT_FALSE(LaunchAgent::isEnabled());
  EXPECT_EQ(bar.checks, std::vector<bool>{false});
  EXPECT_TRUE(shell.calls.empty());

  // The executable does not exist: there is nothing to name, so the write fails, the mark stays
  // off and the alert sound plays.
  bar.onCommand(MenuCommand::LaunchAtLogin);
  EXPECT_FALSE(LaunchAgent::isEnabled());
  // The failed write sets the mark again, to false, so the history holds two entries and not one.
  EXPECT_EQ(bar.checks, (std::vector<bool>{false, false}));
  // The beep is the sole call, which also shows that this command does not bring the window
  // forward.
  EXPECT_EQ(shell.calls, std::vector<std::string>{"beep"});

  // The bundle's executable is the one the entry names.
  testing::writeFile(dir / "app", "#!/bin/sh\n");
  // A new bar gives an empty history of marks, so the single true below belongs to this menu
  // alone.
  FakeMenuBar bar2;
  MainMenu named({.bar = bar2,
                  .shell = shell,
                  .webView = [] { return nullptr; },
                  .quit = [] {},
                  .version = "1.0",
                  .executable = dir / "app"});
  named.setupMainMenu();
  bar2.onCommand(MenuCommand::LaunchAtLogin);
  EXPECT_EQ(bar2.checks, std::vector<bool>{true});
  EXPECT_EQ(testing::readFile(LaunchAgent::entryPath()), LaunchAgent::desktopEntry(dir / "app"));
}

// ---- Menu ---------------------------------------------------------------------------------

TEST(MainMenuTest, ShortcutsAreDistinctAndEditingKeysAreLeftToTheFocusedWidget) {
  // Holds key and modifiers together, since the same key may appear with other modifiers. insert
  // reports false for a pair already present, which exposes a duplicate.
  std::set<std::pair<std::string, unsigned>> seen;
  std::set<MenuCommand> editing = {MenuCommand::Undo, MenuCommand::Redo,  MenuCommand::Cut,
                                   MenuCommand::Copy, MenuCommand::Paste, MenuCommand::SelectAll};
  for (const MenuSpec& menu : MainMenu::model(false)) {
    for (const MenuEntry& entry : menu.entries) {
      // Entries without a key would otherwise all count as the same empty shortcut and be reported
      // as duplicates.
      if (entry.separator || entry.shortcut.key.empty()) continue;
      EXPECT_TRUE(seen.insert({entry.shortcut.key, entry.shortcut.modifiers}).second) << entry.title;
      // count is 0 or 1 for a set, so the equality checks both directions: the six editing
      // commands merely display their shortcut, and no other command with a key does.
      EXPECT_EQ(entry.shortcutShownOnly, editing.count(entry.command) == 1) << entry.title;
      // Keys are lower-case: Shift is always an explicit modifier.
      for (char c : entry.shortcut.key) EXPECT_FALSE(entry.shortcut.key.size() == 1 && std::isupper(c)) << entry.title;
    }
  }
  // Pins the total, so the loop cannot pass by skipping entries. Adding or removing a shortcut
  // means changing this number.
  EXPECT_EQ(seen.size(), 14u);
}

TEST(MainMenuTest, UICommandsBringTheWindowForwardAndRunInTheUIFrame) {
  FakeMenuBar bar;
  FakeShell shell;
  RecordingWebView view;
  // The menu asks for the web view through a function at the time of a command, so setting this
  // pointer later is enough to make the view appear to a menu that is already installed.
  WebView* current = nullptr;
  int quits = 0;
  MainMenu menu({.bar = bar,
                 .shell = shell,
                 .webView = [&] { return current; },
                 .quit = [&] { ++quits; },
                 .version = "2.1",
                 .executable = ""});
  menu.setupMainMenu();

  bar.onCommand(MenuCommand::NewChat);  // no web view yet: only the window comes forward
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"activate", "front"}));
  EXPECT_EQ(view.scriptCount(), 0u);

  current = &view;
  bar.onCommand(MenuCommand::Settings);
  // The script does not go to the page as it is but wrapped by uiFrameEvalScript, which is what
  // directs it to the UI frame.
  EXPECT_EQ(view.takeScripts(), std::vector<std::string>{uiFrameEvalScript(kSettingsUIScript)});
  bar.onCommand(MenuCommand::About);
  // The list still holds the calls of earlier commands, so just the last one is compared.
  EXPECT_EQ(shell.calls.back(), "about Zoqen人工智能 2.1");
  bar.onCommand(MenuCommand::Quit);
  EXPECT_EQ(quits, 1);
  // Without a web view the call reports false, so a caller can tell that nothing was run.
  EXPECT_FALSE(evalJSInUI(nullptr, "x"));
}

TEST(MainMenuTest, UIScriptIsPassedAsOneStringLiteral) {
  // The input mixes both kinds of line break: a backslash followed by n inside the inner script,
  // and a real newline. The first must come out with its backslash doubled and the second as an
  // escape, since a raw newline would end the JavaScript string literal. Quotes, tab and carriage
  // return are escaped as well.
  std::string script = uiFrameEvalScript("a('x');b(\"y\\n\")\n\tc\r");
  EXPECT_NE(script.find("w.eval(\"a(\\'x\\');b(\\\"y\\\\n\\\")\\n\\tc\\r\");return true;"), std::string::npos)
      << script;
}

// ---- Status item ----------------------------------------------------------------------------

TEST(StatusItemTest, RunningIsTrueOrANonZeroNumber) {
  // -0.5 is running although cutting it to an integer would give 0, and the text "x" is not
  // running although JavaScript treats it as true. The absent value stands for a page that gave no
  // answer.
  const std::vector<std::pair<std::optional<Json>, bool>> cases = {
      {Json(true), true}, {Json(false), false},   {Json(1), true},       {Json(0), false},       {Json(-0.5), true},
      {Json("x"), false}, {Json(nullptr), false}, {std::nullopt, false}, {Json::object(), false}};
  for (const auto& [answer, running] : cases) {
    EXPECT_EQ(pageReportsRunning(answer), running) << (answer ? answer->dump() : "none");
  }
}

// Takes one item through its states: no web view, a running page, a stop and a failed script. The
// timers fire when the test says so, which makes a refresh without a timer visible.
TEST(StatusItemTest, ItemFollowsThePageAndStopRefreshesRightAfterTheStopScript) {
  ManualLoop loop;
  FakeStatusItem item;
  FakeShell shell;
  RecordingWebView view;
  WebView* current = nullptr;
  int quits = 0;
  StatusItemController status(
      item, shell, loop, [&] { return current; }, [&] { ++quits; }, "/icons");

  status.installStatusItem();
  // The positions are open, stop, separator and quit; the actions below are reached by these
  // indexes.
  ASSERT_EQ(item.menu.size(), 4u);
  EXPECT_EQ(item.menu[0].title, "打开Zoqen AI");
  EXPECT_EQ(item.menu[1].title, "停止当前任务");
  EXPECT_FALSE(item.menu[1].enabled);
  EXPECT_TRUE(item.menu[2].separator);
  EXPECT_EQ(item.accessibleName, "Zoqen AI");
  EXPECT_EQ(item.title, "");  // no web view at launch: not running
  EXPECT_EQ(item.icon, StatusIcon::Idle);
  ASSERT_EQ(loop.timers.size(), 1u);
  EXPECT_DOUBLE_EQ(loop.timers.begin()->second.seconds, 3.0);

  current = &view;
  view.nextResult.value = Json(true);
  loop.fireTimers();
  EXPECT_EQ(view.takeScripts(), std::vector<std::string>{kRunningStateScript});
  EXPECT_EQ(item.title, " 运行中");
  EXPECT_EQ(item.icon, StatusIcon::Running);
  EXPECT_TRUE(item.menu[1].enabled);

  // The answer is changed before the stop and no timer is fired after it, so the cleared title can
  // only come from a refresh that the stop itself made.
  view.nextResult.value = Json(false);
  item.menu[1].action();  // stop
  // The order matters: if the state were asked for before the stop script ran, the item could show
  // a task that has just been ended.
  EXPECT_EQ(view.takeScripts(), (std::vector<std::string>{StatusItemController::kStopScript, kRunningStateScript}));
  EXPECT_EQ(item.title, "");
  EXPECT_FALSE(item.menu[1].enabled);

  view.nextResult = ScriptResult{std::nullopt, std::string("script error")};
  loop.fireTimers();
  EXPECT_EQ(item.icon, StatusIcon::Idle);

  item.menu[0].action();
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"activate", "front"}));
  item.menu[3].action();
  EXPECT_EQ(quits, 1);
}

// ---- Hot key ------------------------------------------------------------------------------

class FakeHotKey : public GlobalHotKey {
 public:
  // Returns the status a test has set beforehand, 0 by default, and keeps the callback so the test
  // can press the key itself.
  int registerHotKey(const KeyChord& c, std::function<void()> p) override {
    chord = c;
    pressed = std::move(p);
    return status;
  }
  int status = 0;
  KeyChord chord;
  std::function<void()> pressed;
};

// One key both hides and shows, depending on whether the application is active. The second half
// covers a registration that is refused.
TEST(HotKeyTest, PressHidesAnActiveApplicationAndBringsAnInactiveOneForward) {
  ManualLoop loop;
  FakeHotKey key;
  FakeShell shell;
  std::vector<std::string> syslog;
  HotKeyController controller(key, shell, loop, [&](const std::string& line) { syslog.push_back(line); });
  controller.installGlobalHotKey();
  EXPECT_EQ(key.chord, (KeyChord{"t", kModAlt | kModSuper}));
  EXPECT_TRUE(syslog.empty());

  shell.active = true;
  key.pressed();
  EXPECT_TRUE(shell.calls.empty());  // the work happens on the main queue
  loop.runPosted();
  EXPECT_EQ(shell.calls, std::vector<std::string>{"hide"});
  shell.active = false;
  key.pressed();
  loop.runPosted();
  // The calls of both presses are in one list, so the second press added exactly activate and
  // front.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"hide", "activate", "front"}));

  FakeHotKey taken;
  // Any result other than 0 would do; this one must reappear in the log line.
  taken.status = 10;
  HotKeyController second(taken, shell, loop, [&](const std::string& line) { syslog.push_back(line); });
  second.installGlobalHotKey();
  EXPECT_FALSE(second.registered());
  // Both controllers log into the same list, so the single line also shows that the successful one
  // stayed silent.
  EXPECT_EQ(syslog, std::vector<std::string>{"[ZQ] 全局快捷键注册失败: 10"});
}

// ---- Quit ---------------------------------------------------------------------------------

struct QuitFixture {
  // The loop, view, alerts and counter are declared before flow because members are constructed in
  // this order and flow is given access to them.
  ManualLoop loop;
  RecordingWebView view;
  FakeAlerts alerts;
  int terminated = 0;
  QuitFlow flow{loop, [this] { return &view; }, &alerts, [this] { ++terminated; }};
  // Sets the page's answer and then fires the timers that have been started, so one call can drive
  // the count watcher, the idle watcher or both.
  void poll(Json answer) {
    view.nextResult.value = std::move(answer);
    loop.fireTimers();
  }
};

TEST(QuitFlowTest, ScheduleCountIsANumberCutTowardsZero) {
  // -1.5 gives -1, where rounding down would give -2. Numbers beyond the range of int stop at its
  // limits, and the lowest is written as a subtraction because 2147483648 does not fit an int
  // literal. true and a list holding a number are not numbers.
  const std::vector<std::pair<std::optional<Json>, int>> cases = {
      {Json(3), 3},      {Json(2.9), 2},           {Json(-1.5), -1},
      {Json("3"), 0},    {Json(true), 0},          {Json::array({1}), 0},
      {std::nullopt, 0}, {Json(1e12), 2147483647}, {Json(-1e12), -2147483647 - 1}};
  for (const auto& [answer, count] : cases) {
    EXPECT_EQ(QuitFlow::scheduleCountFrom(answer), count) << (answer ? answer->dump() : "none");
  }
}

TEST(QuitFlowTest, AsksOnlyWithScheduledTasksAndAgainAfterCancel) {
  QuitFixture f;
  f.flow.startScheduleCountWatcher();
  ASSERT_EQ(f.loop.timers.size(), 1u);
  EXPECT_DOUBLE_EQ(f.loop.timers.begin()->second.seconds, 5.0);

  // Before the first poll the count is 0, whatever the page holds.
  QuitFixture early;
  // The page would answer 3, but no timer has fired, so the flow has not heard it and lets the
  // application end without asking.
  early.view.nextResult.value = Json(3);
  early.flow.startScheduleCountWatcher();
  EXPECT_EQ(early.flow.applicationShouldTerminate(), QuitFlow::Reply::TerminateNow);
  EXPECT_TRUE(early.alerts.warnings.empty());
  EXPECT_TRUE(early.flow.zqQuitPromptDone());

  f.poll(Json(3));
  EXPECT_EQ(f.view.takeScripts(), std::vector<std::string>{QuitFlow::kScheduleCountScript});
  EXPECT_EQ(f.flow.applicationShouldTerminate(), QuitFlow::Reply::TerminateLater);
  ASSERT_EQ(f.alerts.warnings.size(), 1u);
  // The order of the buttons gives the meaning of the index passed to choose: 0 quits and 1
  // cancels.
  EXPECT_EQ(f.alerts.warnings[0], "还有 3 个定时任务|" + std::string(QuitFlow::kPromptInformative) + "|退出|取消");
  f.alerts.choose(1);  // 取消
  EXPECT_EQ(f.terminated, 0);
  // Cancelling clears this mark, and that is what makes the next request ask again.
  EXPECT_FALSE(f.flow.zqQuitPromptDone());

  EXPECT_EQ(f.flow.applicationShouldTerminate(), QuitFlow::Reply::TerminateLater);  // asks again
  EXPECT_EQ(f.alerts.warnings.size(), 2u);
  // A second request while the prompt is open quits at once.
  EXPECT_EQ(f.flow.applicationShouldTerminate(), QuitFlow::Reply::TerminateNow);
  f.alerts.choose(0);  // 退出
  EXPECT_EQ(f.terminated, 1);
}

TEST(QuitFlowTest, AScheduledLaunchNeverAsks) {
  QuitFixture f;
  f.flow.startScheduledLaunch();
  EXPECT_TRUE(f.flow.launchedByScheduleMode());
  f.flow.startScheduleCountWatcher();
  // Both the idle watcher and the count watcher have been started, so this poll gives the same
  // answer to both.
  f.poll(Json(4));
  EXPECT_EQ(f.flow.zqScheduleCount(), 4);
  EXPECT_EQ(f.flow.applicationShouldTerminate(), QuitFlow::Reply::TerminateNow);
  EXPECT_TRUE(f.alerts.warnings.empty());

  QuitFixture g;
  g.flow.startScheduleCountWatcher();
  g.poll(Json(4));
  // The earlier count of 4 is not kept as a last good value: the text "4" replaces it with 0.
  g.poll(Json("4"));  // a later non-number answer counts as none
  EXPECT_EQ(g.flow.applicationShouldTerminate(), QuitFlow::Reply::TerminateNow);
  EXPECT_TRUE(g.alerts.warnings.empty());
}

// A scheduled launch quits by itself at the fifth idle answer in a row; a running page starts the
// count again.
TEST(QuitFlowTest, AScheduledLaunchQuitsAfterFiveIdlePolls) {
  QuitFixture f;
  f.flow.startScheduledLaunch();
  ASSERT_EQ(f.loop.timers.size(), 1u);
  // At 20 seconds a poll, five idle answers in a row take about 100 seconds.
  EXPECT_DOUBLE_EQ(f.loop.timers.begin()->second.seconds, 20.0);
  // Each pair is an answer and the idle count expected after it. The fourth answer sets the count
  // back to 0, and the list ends at 4, one short of quitting.
  const std::vector<std::pair<Json, int>> answers = {{Json(false), 1}, {Json(0), 2},     {Json("yes"), 3},
                                                     {Json(true), 0},  {Json(false), 1}, {Json(false), 2},
                                                     {Json(false), 3}, {Json(false), 4}};
  for (const auto& [answer, idle] : answers) {
    f.poll(answer);
    EXPECT_EQ(f.flow.idleTicksWhileScheduled(), idle) << answer.dump();
  }
  EXPECT_EQ(f.view.takeScripts(), std::vector<std::string>(answers.size(), kRunningStateScript));
  EXPECT_EQ(f.terminated, 0);
  // The value alone would mean running and reset the count. Because the error decides, this is the
  // fifth idle answer and the application ends.
  f.view.nextResult.value = Json(true);
  f.view.nextResult.error = "JavaScript exception";  // a failed evaluation counts as idle, whatever its value
  f.loop.fireTimers();
  EXPECT_EQ(f.terminated, 1);
}

// ---- Web view dialogs -----------------------------------------------------------------------

class FakePanel : public FileOpenPanel {
 public:
  // Records whether several files were allowed and keeps the callback, so the panel stays open as
  // far as the caller can tell.
  void chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    requests.push_back(multiple);
    pending = std::move(done);
  }
  std::vector<bool> requests;
  std::function<void(std::optional<std::vector<std::string>>)> pending;
};

TEST(HostDialogsTest, OnlyAUsersWebOrMailLinkLeavesTheApplication) {
  ManualLoop loop;
  FakeAlerts alerts;
  FakePanel panel;
  std::vector<std::string> opened, log;
  HostDialogs dialogs({.loop = loop,
                       .alerts = alerts,
                       .panel = panel,
                       .openExternalGuarded = [&](const std::string& url) { opened.push_back(url); },
                       .log = [&](const std::string& line) { log.push_back(line); }});
  WebViewUIHandlers handlers = dialogs.handlers();
  // The upper-case scheme is accepted, so the comparison ignores case, yet the address is handed
  // on exactly as it was written.
  const std::vector<std::pair<std::string, bool>> links = {
      {"https://example.com/a", true}, {"HTTP://example.com/b", true},
      {"mailto:a@example.com", true},  {"file:///etc/passwd", false},
      {"ftp://example.com/", false},   {"javascript:alert(1)", false},
      {"zqtest:run", false},           {"not a url", false}};
  for (const auto& [url, leaves] : links) handlers.newWindow({url, true});
  // The flag says whether the user caused the request. Without it even an https address is
  // refused, with a log line of its own.
  handlers.newWindow({"https://example.com/popup", false});
  // An empty address is dropped without a trace: it appears neither among the opened links nor in
  // the log.
  handlers.newWindow({"", true});
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/a", "HTTP://example.com/b", "mailto:a@example.com"}));
  EXPECT_EQ(log, (std::vector<std::string>{"[Blocked] link scheme not allowed: file:///etc/passwd",
                                           "[Blocked] link scheme not allowed: ftp://example.com/",
                                           "[Blocked] link scheme not allowed: javascript:alert(1)",
                                           "[Blocked] link scheme not allowed: zqtest:run",
                                           "[Blocked] link scheme not allowed: not a url",
                                           "[Blocked] non-user window.open: https://example.com/popup"}));

  // The alert and the panel open in a later step; the alert answers only when dismissed.
  bool answered = false;
  handlers.alert("你好", [&] { answered = true; });
  handlers.openPanel(true, [](std::optional<std::vector<std::string>>) {});
  EXPECT_TRUE(alerts.alerts.empty());
  EXPECT_TRUE(panel.requests.empty());
  loop.runPosted();
  EXPECT_EQ(alerts.alerts, std::vector<std::string>{"你好|确定"});
  EXPECT_EQ(panel.requests, std::vector<bool>{true});
  // Showing the alert is not the same as answering it; the page's callback must wait for the
  // dismissal below.
  EXPECT_FALSE(answered);
  alerts.dismiss();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace zq
