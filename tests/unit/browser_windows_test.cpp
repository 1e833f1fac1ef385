// The in-app browser's controller and the two panel actions against a recording window platform:
// what each event shows, the error page, popups, hiding, the sign-in check, the replies, reuse
// keys and the web panels' link policy.
#include "browser/browser_panel_actions.h"
#include "browser/native_browser_window_controller.h"
#include "capabilities/desktop/link_guard.h"
#include "platform/browser_window.h"
#include "platform/desktop.h"
#include "reply_collector.h"

#include <gtest/gtest.h>

#include <map>

namespace zq {
namespace {

using testing::ReplyCollector;

// One recorded sheet request. The fake never runs done by itself, so a test decides when the sheet
// counts as dismissed and can check that nothing happened before that.
struct Alert {
  std::string message, informative, button;
  std::function<void()> done;
};

// Records what it is told and raises no events of its own: nothing loads, finishes or closes until
// the test calls the matching BrowserWindowEvents method. What a page would report is set
// beforehand in urls and titles.
class FakeBrowserWindow : public BrowserWindow {
 public:
  // The index is reported to the factory's list because a raw pointer in FakeWebWindows::windows
  // can't tell that its window is gone. That list must therefore outlive the window.
  ~FakeBrowserWindow() override {
    if (destroyed) destroyed->push_back(index);
  }
  void setTitle(const std::string& t) override { title_ = t; }
  std::string title() const override { return title_; }
  void setAddressText(const std::string& text) override { address = text; }
  std::string addressText() const override { return address; }
  void setStatusText(const std::string& text) override { status = text; }
  void setSpinning(bool on) override { spinning = on; }
  // Addresses and HTML pages share the loads list, so loads.back() is the latest of either kind.
  // timeouts grows here but not in loadHTML, so the two lists stop matching by index once an error
  // page has been loaded.
  void loadURL(const std::string& url, double timeout) override {
    loads.push_back(url);
    timeouts.push_back(timeout);
  }
  void loadHTML(const std::string& html) override { loads.push_back("html:" + html); }
  void goBack() override { ++backs; }
  void goForward() override { ++forwards; }
  void reload() override { ++reloads; }
  // A page with no entry reports an empty address, as a view that has loaded nothing. Lookup goes
  // through find because the method is const and must not add entries.
  std::string pageURL(BrowserPageId page) const override {
    auto it = urls.find(page);
    return it == urls.end() ? "" : it->second;
  }
  std::string pageTitle(BrowserPageId page) const override {
    auto it = titles.find(page);
    return it == titles.end() ? "" : it->second;
  }
  // The completion is kept instead of run, at the same index as its script. A test can so answer
  // it late, several times with different results, or after the controller has been destroyed.
  void evaluateScript(BrowserPageId page, const std::string& script, ScriptCompletion done) override {
    scripts.push_back({page, script});
    pendingScripts.push_back(std::move(done));
  }
  // Grants every request, so a refusal seen in a test comes from the controller. Ids count up and
  // are not reused after a close, which lets a test keep using the id of a closed popup.
  BrowserPageId openPopup(BrowserPageId opener, const std::string& title, int width, int height) override {
    popups.push_back({opener, title, width, height});
    return nextPopup++;
  }
  // Recorded only. A test that wants the popup gone must send windowWillClose itself, since that
  // event does not follow from this call here.
  void closePopup(BrowserPageId popup) override { closedPopups.push_back(popup); }
  std::optional<DockingGeometry> dockingGeometry(MainWindow&) const override { return geometry; }
  void showDocked(MainWindow& parent, const ScreenRect& frame) override {
    // The docked, centred, front and hidden calls write to one list, so a test can compare their
    // order as well as their number.
    shows.push_back("docked");
    dockedParent = &parent;
    dockedFrame = frame;
  }
  void showCentred() override { shows.push_back("centred"); }
  void bringToFront() override { shows.push_back("front"); }
  void hide() override { shows.push_back("hidden"); }
  void showAlertSheet(const std::string& m, const std::string& i, const std::string& b,
                      std::function<void()> done) override {
    alerts.push_back({m, i, b, std::move(done)});
  }

  struct Popup {
    BrowserPageId opener;
    std::string title;
    int width, height;
  };
  std::string title_, address, status;
  bool spinning = false;
  std::vector<std::string> loads;
  std::vector<double> timeouts;
  int backs = 0, forwards = 0, reloads = 0;
  std::map<BrowserPageId, std::string> urls, titles;
  std::vector<std::pair<BrowserPageId, std::string>> scripts;
  std::vector<ScriptCompletion> pendingScripts;
  std::vector<Popup> popups;
  BrowserPageId nextPopup = 1;
  std::vector<BrowserPageId> closedPopups;
  // Empty until a test sets it, which stands for a desktop that gives no positions. Docking can be
  // tested only after filling it in.
  std::optional<DockingGeometry> geometry;
  std::vector<std::string> shows;
  MainWindow* dockedParent = nullptr;
  ScreenRect dockedFrame;
  std::vector<Alert> alerts;
  int index = 0;                          // in the order the factory made them
  std::vector<int>* destroyed = nullptr;  // where its index goes when it is destroyed
};

// Keeps the setup so that tests can call its callbacks as a real panel would. Its destruction is
// counted through a pointer to the factory's counter, because the panel can't be asked once it is
// gone.
class FakeWebPanel : public WebPanel {
 public:
  explicit FakeWebPanel(WebPanelSetup s, int* destroyed) : setup(std::move(s)), destroyed_(destroyed) {}
  ~FakeWebPanel() override { ++*destroyed_; }
  WebPanelSetup setup;

 private:
  int* destroyed_;
};

// Hands ownership of what it makes to the caller and keeps raw pointers for the test. Entries with
// the same index in windows, events and setups belong to the same window, and entries stay after a
// window is destroyed, so windows.size() counts windows ever made.
class FakeWebWindows : public WebWindowFactory {
 public:
  // The events object is remembered by address, so an entry may be used only while the object that
  // asked for the window is alive.
  std::unique_ptr<BrowserWindow> makeBrowserWindow(BrowserWindowEvents& e, const BrowserWindowSetup& s) override {
    auto window = std::make_unique<FakeBrowserWindow>();
    window->title_ = s.title;
    window->status = s.initialStatus;
    // Taken before the push below, so it equals the window's position in the list: the first
    // window gets 0. Moving this line after the push would shift the numbers that tests expect in
    // destroyed.
    window->index = static_cast<int>(windows.size());
    window->destroyed = &destroyed;
    windows.push_back(window.get());
    events.push_back(&e);
    setups.push_back(s);
    return window;
  }
  std::unique_ptr<WebPanel> openWebPanel(WebPanelSetup setup) override {
    auto panel = std::make_unique<FakeWebPanel>(std::move(setup), &panelsDestroyed);
    panels.push_back(panel.get());
    return panel;
  }
  std::vector<FakeBrowserWindow*> windows;  // destroyed ones dangle: see `destroyed`
  std::vector<int> destroyed;
  std::vector<BrowserWindowEvents*> events;
  std::vector<BrowserWindowSetup> setups;
  std::vector<FakeWebPanel*> panels;
  int panelsDestroyed = 0;
};

class FakeMainWindow : public MainWindow {
 public:
  void present() override {}
  void hide() override {}
  bool isVisible() const override { return true; }
};

// ---- The controller --------------------------------------------------------------------------

class BrowserControllerTest : public ::testing::Test {
 protected:
  // Declared before the controller and so destroyed after it. A window that goes down with the
  // controller still writes its index into this factory.
  FakeWebWindows windows;
  std::unique_ptr<NativeBrowserWindowController> controller;
  FakeBrowserWindow* w = nullptr;
  BrowserWindowEvents* events = nullptr;
  std::vector<std::string> problems;

  // Constructing the controller makes the window and starts the first load, so back() is the
  // window just made. A second call replaces the controller and points w and events at the new
  // pair. onPageProblem is set after construction and sees only what is reported from then on.
  void make(const std::string& url, const std::string& title = "调用者标题",
            const std::string& home = "https://home.example/") {
    controller = std::make_unique<NativeBrowserWindowController>(windows, url, title, home);
    w = windows.windows.back();
    events = windows.events.back();
    controller->onPageProblem = [this](const std::string& code) { problems.push_back(code); };
  }
  // Plays a whole successful load. Address and title go in before the events because the
  // controller can ask the window for them while it handles an event.
  void finish(BrowserPageId page, const std::string& url, const std::string& title) {
    w->urls[page] = url;
    w->titles[page] = title;
    events->didStartProvisionalNavigation(page);
    events->didFinish(page);
  }
};

TEST_F(BrowserControllerTest, ConstructionLoadsWithoutShowingAndReplacesTheTitle) {
  make("http://127.0.0.1:8123/app?x=1");
  const BrowserWindowSetup& setup = windows.setups.back();
  EXPECT_EQ(setup.title, "调用者标题");
  EXPECT_EQ(setup.initialStatus, "就绪");
  // rfind with position 0 is a starts-with check, so the rest of the placeholder may change
  // without breaking the test.
  EXPECT_EQ(setup.addressPlaceholder.rfind("输入网址，例如 https://", 0), 0u);
  EXPECT_EQ(std::vector<std::string>({setup.backTip, setup.forwardTip, setup.reloadTip, setup.homeTip}),
            std::vector<std::string>({"后退", "前进", "刷新", "首页"}));
  EXPECT_EQ(w->loads, std::vector<std::string>{"http://127.0.0.1:8123/app?x=1"});
  EXPECT_EQ(w->timeouts, std::vector<double>{45.0});
  EXPECT_EQ(w->address, "http://127.0.0.1:8123/app?x=1");
  EXPECT_EQ(w->status, "正在加载 127.0.0.1…");
  EXPECT_EQ(w->title_, "正在打开 127.0.0.1 · Zoqen内置浏览器");
  EXPECT_TRUE(w->shows.empty());
}

// Follows the fallbacks when there is no host. While loading, the status leaves the host blank and
// the title says 网页. Once finished, the title tries the page title, then the host, then the
// product name, which is why the name appears twice.
TEST_F(BrowserControllerTest, AddressWithoutHostAndFinishedTitles) {
  make("https://");
  EXPECT_EQ(w->status, "正在加载 …");
  EXPECT_EQ(w->title_, "正在打开 网页 · Zoqen内置浏览器");
  finish(kBrowserMainPage, "", "");
  EXPECT_EQ(w->title_, "Zoqen内置浏览器 · Zoqen内置浏览器");
  EXPECT_EQ(w->status, "已加载 · 登录状态会自动保留");
  EXPECT_FALSE(w->spinning);

  // A redirect is reflected in the field; an empty page title falls back to the host.
  finish(kBrowserMainPage, "https://b.example/landing", "");
  EXPECT_EQ(w->address, "https://b.example/landing");
  EXPECT_EQ(w->title_, "b.example · Zoqen内置浏览器");
  finish(kBrowserMainPage, "https://b.example/next", "页面 <标题>");
  EXPECT_EQ(w->title_, "页面 <标题> · Zoqen内置浏览器");
  // A new start on a page that has already finished brings back the spinner and names the host of
  // the current address, since the next one isn't known yet.
  events->didStartProvisionalNavigation(kBrowserMainPage);
  EXPECT_TRUE(w->spinning);
  EXPECT_EQ(w->status, "正在加载 b.example…");
}

TEST_F(BrowserControllerTest, TypedAddressesAndToolbar) {
  make("https://a.example/");
  w->address = "  b.example/x ";
  events->loadAddress();
  EXPECT_EQ(w->loads.back(), "https://b.example/x");
  EXPECT_EQ(w->address, "https://b.example/x");
  w->address = "   ";
  events->loadAddress();
  EXPECT_EQ(w->status, "请输入有效的 http:// 或 https:// 网址");
  EXPECT_EQ(w->address, "   ");  // the field keeps the typed text
  // Two loads: the constructor's and the typed b.example one. The blank entry added none.
  EXPECT_EQ(w->loads.size(), 2u);
  events->goHome();
  EXPECT_EQ(w->loads.back(), "https://home.example/");
  events->goBack();
  events->goForward();
  events->reloadPage();
  EXPECT_EQ(std::make_tuple(w->backs, w->forwards, w->reloads), std::make_tuple(1, 1, 1));

  // A home address that can't be loaded makes the home button do nothing. The window is a new one,
  // so its single load is the constructor's.
  make("https://a.example/", "t", "not an address");
  events->goHome();
  EXPECT_EQ(w->loads.size(), 1u);
}

// Follows the error state from the failure to the load that ends it. The error page is itself a
// load in the same view, so its own start and finish events come back to the controller and must
// not be taken for a successful page.
TEST_F(BrowserControllerTest, FailureShowsTheErrorPageUntilTheNextLoad) {
  make("http://127.0.0.1:9/down");
  events->didStartProvisionalNavigation(kBrowserMainPage);
  events->didFail(kBrowserMainPage, {"Could not connect: Connection refused", false});
  EXPECT_FALSE(w->spinning);
  EXPECT_EQ(w->title_, "页面加载失败 · Zoqen内置浏览器");
  EXPECT_EQ(w->status, "加载失败：Could not connect: Connection refused");
  ASSERT_EQ(w->loads.back().rfind("html:", 0), 0u);
  // The failed address and the message must stand next to each other as two paragraphs. Searching
  // for them leaves the rest of the page free to change.
  EXPECT_NE(w->loads.back().find("<p>http://127.0.0.1:9/down</p>\n<p>Could not connect: Connection refused</p>"),
            std::string::npos);

  // The error page's own load and a reload keep the failure; the field shows the failed address.
  w->address = "about:blank";
  // The view now reports about:blank with an empty title. Without the remembered failure this
  // finish would replace the title and status with those of a loaded page and leave about:blank in
  // the field.
  finish(kBrowserMainPage, "about:blank", "");
  EXPECT_EQ(w->title_, "页面加载失败 · Zoqen内置浏览器");
  EXPECT_EQ(w->status, "加载失败：Could not connect: Connection refused");
  EXPECT_EQ(w->address, "http://127.0.0.1:9/down");
  // Reloading here reloads the error page and not the failed address, so it must not clear the
  // failure.
  events->reloadPage();
  finish(kBrowserMainPage, "about:blank", "");
  EXPECT_EQ(w->title_, "页面加载失败 · Zoqen内置浏览器");

  // A cancelled load only stops the spinner.
  size_t loads = w->loads.size();
  // The start event leaves the failure status in place while the error page is up, and the
  // cancelled flag then keeps a second error page from being loaded. The status below is therefore
  // still the one from the first failure.
  events->didStartProvisionalNavigation(kBrowserMainPage);
  events->didFail(kBrowserMainPage, {"cancelled", true});
  EXPECT_FALSE(w->spinning);
  EXPECT_EQ(w->loads.size(), loads);
  EXPECT_EQ(w->status, "加载失败：Could not connect: Connection refused");

  // Only load() leaves the error state.
  controller->open("https://c.example/");
  EXPECT_EQ(w->shows.back(), "front");
  finish(kBrowserMainPage, "https://c.example/", "C");
  EXPECT_EQ(w->title_, "C · Zoqen内置浏览器");
  EXPECT_EQ(w->status, "已加载 · 登录状态会自动保留");
}

// Covers a cancel before any page has finished. The opening title stays and the load count stays
// at 1, so no html page was put in its place.
TEST_F(BrowserControllerTest, CancelledFirstLoadShowsNoErrorPage) {
  make("https://a.example/");
  events->didFail(kBrowserMainPage, {"Load request cancelled", true});
  EXPECT_EQ(w->loads.size(), 1u);
  EXPECT_EQ(w->title_, "正在打开 a.example · Zoqen内置浏览器");
}

// A finished load on a loopback host makes the controller ask for the page's text. The fake holds
// that request, and the test answers it with the text it wants judged.
TEST_F(BrowserControllerTest, SignInCheckOnLoopbackPagesOnly) {
  make("http://127.0.0.1:8123/");
  finish(kBrowserMainPage, "http://127.0.0.1:8123/", "ZAV");
  ASSERT_EQ(w->scripts.size(), 1u);
  // The script gives an empty string when there is no body and cuts the text at 1200 characters,
  // so the result is text in either case and stays small for long pages.
  EXPECT_EQ(w->scripts[0].second, "document.body ? String(document.body.innerText||'').slice(0,1200) : ''");
  ScriptResult page;
  // The phrase sits inside other text and in mixed case, so the match must ignore case and must
  // not expect the whole text to be equal.
  page.value = Json("Sign-in: zav WEB Authentication required");
  w->pendingScripts.back()(page);
  EXPECT_EQ(w->status, "ZAV 认证失败：token 未成功换取浏览器 Cookie");
  EXPECT_EQ(w->title_, "ZAV 认证失败 · Zoqen内置浏览器");
  EXPECT_EQ(problems, std::vector<std::string>{"zav_web_authentication_required"});

  // A signed-in page, a script error and a result that is not text change nothing.
  finish(kBrowserMainPage, "http://localhost:8123/", "ZAV");
  ScriptResult fine;
  fine.value = Json("Welcome");
  // The same completion is answered three times, with harmless text, an error and a number. The
  // title from the finish above must survive them, and problems keeps its single entry from the
  // first page.
  w->pendingScripts.back()(fine);
  ScriptResult error;
  error.error = "ReferenceError";
  w->pendingScripts.back()(error);
  ScriptResult number;
  number.value = Json(3);
  w->pendingScripts.back()(number);
  EXPECT_EQ(w->title_, "ZAV · Zoqen内置浏览器");
  EXPECT_EQ(problems.size(), 1u);

  // ::1 is loopback too (a sign-in opens it when the service answers there); other hosts are
  // never checked.
  size_t checks = w->scripts.size();
  finish(kBrowserMainPage, "http://[::1]:8123/", "ZAV");
  // The increment does two things: it expects exactly one more check for ::1 and sets the new
  // baseline for the hosts below.
  EXPECT_EQ(w->scripts.size(), ++checks);
  // The hosts are near misses: a name that merely begins with localhost, and a private address
  // that isn't loopback. Matching by prefix or by private range would fail here.
  for (const char* other : {"https://a.example/", "http://LOCALHOST.example/", "http://10.0.0.1:8123/"}) {
    finish(kBrowserMainPage, other, "");
  }
  EXPECT_EQ(w->scripts.size(), checks);

  // A check that completes after the controller is gone does nothing.
  finish(kBrowserMainPage, "http://127.0.0.1:8123/", "ZAV");
  // Copied out first, because pendingScripts belongs to the window and the window goes with the
  // controller. The text passed in would be reported as a problem if the check still ran, so an
  // unchanged count shows that it did not.
  auto late = w->pendingScripts.back();
  controller.reset();
  late(page);
  EXPECT_EQ(problems.size(), 1u);
}

// Popups share the browser window's address field, title and error page, so events carrying a
// popup's id change the main window too. The test then closes one popup from its page and the
// other from its close button.
TEST_F(BrowserControllerTest, PopupsDriveTheWindowAndCloseThemselves) {
  make("https://a.example/");
  auto first = events->createWebView(kBrowserMainPage, std::string("https://login.example/"));
  ASSERT_TRUE(first);
  ASSERT_EQ(w->popups.size(), 1u);
  EXPECT_EQ(w->popups[0].title, "登录 · Zoqen内置浏览器");
  EXPECT_EQ(std::make_pair(w->popups[0].width, w->popups[0].height), std::make_pair(920, 680));
  auto blank = events->createWebView(*first, std::nullopt);  // a popup may open popups
  ASSERT_TRUE(blank);
  EXPECT_EQ(w->popups[1].opener, *first);

  // A popup's finished load sets the browser's address and title, and is checked on loopback.
  finish(*first, "http://localhost:7/login", "登录页");
  EXPECT_EQ(w->address, "http://localhost:7/login");
  EXPECT_EQ(w->title_, "登录页 · Zoqen内置浏览器");
  ASSERT_FALSE(w->scripts.empty());
  EXPECT_EQ(w->scripts.back().first, *first);

  // The page closes its popup; the main page's close request is ignored.
  events->webViewDidClose(kBrowserMainPage);
  // The page's request makes the controller call closePopup, and windowWillClose then makes it
  // forget the popup. A later request with the same id finds nothing and closes nothing, so the
  // count stays at 1.
  events->webViewDidClose(*first);
  EXPECT_EQ(w->closedPopups, std::vector<BrowserPageId>{*first});
  events->windowWillClose(*first);
  events->webViewDidClose(*first);  // already forgotten
  EXPECT_EQ(w->closedPopups.size(), 1u);
  // The user closes the other popup with its close button.
  EXPECT_TRUE(events->windowShouldClose(*blank));
  events->windowWillClose(*blank);
  events->webViewDidClose(*blank);
  EXPECT_EQ(w->closedPopups.size(), 1u);

  // A failure in a popup shows the error page in the main web view.
  events->didFail(*blank, {"boom", false});
  EXPECT_EQ(w->title_, "页面加载失败 · Zoqen内置浏览器");
  EXPECT_NE(w->loads.back().find("<p>http://localhost:7/login</p>"), std::string::npos);
}

// The bound covers the whole family of popups, not those of one opener. Otherwise a chain in which
// each popup opens the next would get round it.
TEST_F(BrowserControllerTest, PopupsBeyondTheBoundAreRefusedUntilOneCloses) {
  make("https://a.example/");
  std::vector<size_t> refusals;
  controller->onPopupRefused = [&](size_t open) { refusals.push_back(open); };
  const size_t bound = NativeBrowserWindowController::kMaxOpenPopups;
  std::vector<BrowserPageId> open;
  for (size_t i = 0; i < bound; ++i) {
    // Popups of popups count as well.
    auto popup =
        events->createWebView(open.empty() ? kBrowserMainPage : open.back(), std::string("https://p.example/"));
    ASSERT_TRUE(popup) << i;
    open.push_back(*popup);
  }
  // Just past the bound: refused, whichever page asks, and reported once for the spell.
  EXPECT_FALSE(events->createWebView(kBrowserMainPage, std::string("https://p.example/")));
  EXPECT_FALSE(events->createWebView(open.back(), std::nullopt));
  EXPECT_EQ(w->popups.size(), bound);
  // Two requests were refused but one report was made, so a page that keeps asking can't flood the
  // log. The value reported is the number of popups open at that moment.
  EXPECT_EQ(refusals, std::vector<size_t>{bound});
  // One closes: room for exactly one more.
  events->windowWillClose(open.front());
  EXPECT_TRUE(events->createWebView(kBrowserMainPage, std::nullopt));
  EXPECT_FALSE(events->createWebView(kBrowserMainPage, std::nullopt));
  // The fake's list keeps closed popups, so it has grown by one although the number open is back
  // at the bound.
  EXPECT_EQ(w->popups.size(), bound + 1);
  EXPECT_EQ(refusals, (std::vector<size_t>{bound, bound}));
}

TEST_F(BrowserControllerTest, ClosingHidesAndAlertsAreSheets) {
  make("https://a.example/");
  // Returning false stops the real close, and the window is hidden instead. Page and controller
  // live on, so a later open can show the same window.
  EXPECT_FALSE(events->windowShouldClose(kBrowserMainPage));
  EXPECT_EQ(w->shows, std::vector<std::string>{"hidden"});
  finish(kBrowserMainPage, "https://a.example/", "A");
  int dismissed = 0;
  // The sheet belongs to the browser window, so its heading is that window's title whichever page
  // id raised the alert. The completion must wait for the dismissal, since the page's script is
  // held until it runs.
  events->runJavaScriptAlert(3, "你好", [&] { ++dismissed; });
  ASSERT_EQ(w->alerts.size(), 1u);
  EXPECT_EQ(w->alerts[0].message, "A · Zoqen内置浏览器");
  EXPECT_EQ(w->alerts[0].informative, "你好");
  EXPECT_EQ(w->alerts[0].button, "好");
  EXPECT_EQ(dismissed, 0);
  w->alerts[0].done();
  EXPECT_EQ(dismissed, 1);
}

TEST_F(BrowserControllerTest, DockedBesideTheParentOrCentred) {
  make("https://a.example/");
  FakeMainWindow parent;
  w->geometry = DockingGeometry{{0, 0, 1440, 875}, {100, 100, 1000, 700}};
  controller->show(&parent, true);
  EXPECT_EQ(w->shows.back(), "docked");
  EXPECT_EQ(w->dockedParent, &parent);
  // The width 633.6 is 0.44 of 1440, and the right edge, 484.4 + 633.6 = 1118, lies 18 past the
  // second rectangle's right edge at 1100. Fractions like these aren't exact in binary, hence the
  // tolerance, while y and height are taken over unchanged.
  EXPECT_NEAR(w->dockedFrame.x, 484.4, 1e-9);
  EXPECT_NEAR(w->dockedFrame.width, 633.6, 1e-9);
  EXPECT_EQ(w->dockedFrame.y, 100);
  EXPECT_EQ(w->dockedFrame.height, 700);
  controller->show(&parent, false);
  // Three conditions have to hold for docking: it is asked for, there is a parent, and the window
  // has a geometry. The calls here take them away one at a time, and each ends up centred.
  controller->show(nullptr, true);
  w->geometry.reset();  // a desktop that places windows itself
  controller->show(&parent, true);
  EXPECT_EQ(w->shows, std::vector<std::string>({"docked", "centred", "centred", "centred"}));
}

// ---- The actions -----------------------------------------------------------------------------

class BrowserActionsTest : public ::testing::Test {
 protected:
  ReplyCollector rc;
  FakeWebWindows windows;
  FakeMainWindow mainWindow;
  // Read by the services' callback at the time of the call, so a test can set it to null halfway
  // to act as an application without a main window.
  MainWindow* parent = &mainWindow;
  std::vector<std::string> logLines;
  std::vector<std::string> prepared;
  std::vector<PreparedBrowserURLCompletion> pendingPrepare;
  // When false, the exchange stays open: its completion waits in pendingPrepare until the test
  // calls it, which shows what happens before and after.
  bool prepareAtOnce = true;
  std::vector<NewWindowRequest> newWindows;
  std::vector<std::pair<std::string, std::string>> failures;
  int counter = 0;

  // Declared last and so destroyed first, because its callbacks use the members above. New members
  // that a callback touches belong above this line.
  std::unique_ptr<BrowserPanelActions> actions = std::make_unique<BrowserPanelActions>(BrowserPanelActions::Services{
      rc.replies, rc.loop, windows,
      [this](const std::string& url, PreparedBrowserURLCompletion done) {
        prepared.push_back(url);
        if (!prepareAtOnce) {
          pendingPrepare.push_back(std::move(done));
          return;
        }
        // The fake exchange drops a token item, as the real one does.
        size_t token = url.find("?token=");
        done(PreparedBrowserURL{token == std::string::npos ? url : url.substr(0, token + 1), std::nullopt});
      },
      [this] { return parent; },
      [this] {
        WebViewUIHandlers ui;
        ui.newWindow = [this](const NewWindowRequest& request) { newWindows.push_back(request); };
        return ui;
      },
      [this](const std::string& url, const std::string& error) {
        failures.push_back({url, error});
      },
      [this](const std::string& line) { logLines.push_back(line); }, "https://home.example/"});

  // Gives each request a fresh id, so a reply can't be mistaken for an earlier one, and waits for
  // it. If none comes, an empty reply is returned, and a test that compares the data or the error
  // then fails without touching an empty optional.
  ReplyCollector::Reply call(bool browser, const Json& params) {
    std::string id = "r" + std::to_string(++counter);
    if (browser) actions->openBrowserPanel(id, params);
    else actions->openWebPanel(id, params);
    auto reply = rc.await(id);
    return reply.value_or(ReplyCollector::Reply{});
  }
};

TEST_F(BrowserActionsTest, BrowserParametersAreValidatedBeforeAnyWindow) {
  struct Case {
    Json params;
    const char* error;
  };
  // A url that is absent or not a string counts as missing, while a string that is no web address
  // gets the other message. The array shows that its first element isn't taken.
  const Case cases[] = {
      {Json(), "缺少网址"},
      {Json::object(), "缺少网址"},
      {Json{{"url", 42}}, "缺少网址"},
      {Json{{"url", Json::array({"https://a.example/"})}}, "缺少网址"},
      {Json{{"url", "javascript:alert(1)"}}, "请输入有效的 http:// 或 https:// 网址"},
      {Json{{"url", "exa mple.org"}}, "请输入有效的 http:// 或 https:// 网址"},
  };
  for (const auto& c : cases) {
    auto reply = call(true, c.params);
    EXPECT_EQ(reply.error.value_or(""), c.error) << c.params.dump();
    EXPECT_TRUE(reply.data.is_null());
  }
  // The refusals must come before the sign-in exchange, not just before the window, or a bad
  // address would already have been sent on.
  EXPECT_TRUE(prepared.empty());
  EXPECT_TRUE(windows.windows.empty());
}

// Walks one key through several opens. The address is trimmed and completed before the exchange,
// and the exchange's result, without the token, is what gets loaded and sent back in the reply.
TEST_F(BrowserActionsTest, OpensSignedInAndReusesOneWindowPerKey) {
  auto first = call(true, {{"url", "  127.0.0.1:8123/?token=SECRET  "}, {"title", "ZAV"}});
  EXPECT_EQ(prepared, std::vector<std::string>{"https://127.0.0.1:8123/?token=SECRET"});
  EXPECT_EQ(first.data, Json({{"opened", true}, {"url", "https://127.0.0.1:8123/?"}, {"native", true}}));
  ASSERT_EQ(windows.windows.size(), 1u);
  FakeBrowserWindow* w = windows.windows[0];
  EXPECT_EQ(windows.setups[0].title, "ZAV");
  EXPECT_EQ(w->loads, std::vector<std::string>{"https://127.0.0.1:8123/?"});
  EXPECT_EQ(w->shows, std::vector<std::string>{"centred"});  // the fake main window offers no geometry

  w->geometry = DockingGeometry{{0, 0, 1000, 800}, {0, 0, 1000, 800}};
  auto second = call(true, {{"url", "HTTP://127.0.0.1:8123/other"}, {"title", "ignored"}, {"side", true}});
  EXPECT_EQ(second.data["url"], "HTTP://127.0.0.1:8123/other");
  ASSERT_EQ(windows.windows.size(), 1u);
  EXPECT_EQ(w->loads.back(), "HTTP://127.0.0.1:8123/other");
  // The first open only shows the new window. Reuse brings it to the front with the new address
  // and then places it, which gives two more entries, front before docked.
  EXPECT_EQ(w->shows, std::vector<std::string>({"centred", "front", "docked"}));
  // The right edge is 508 + 480 = 988, which leaves 12 to the edge of the 1000 wide rectangle.
  EXPECT_EQ(w->dockedFrame, (ScreenRect{508, -12, 480, 800}));

  // side false, or side of another type (true then), and another key.
  call(true, {{"url", "https://a.example/"}, {"side", false}});
  EXPECT_EQ(w->shows.back(), "centred");
  // A side that isn't a boolean falls back to the default, which is true, so even the text "no"
  // docks the window.
  call(true, {{"url", "https://a.example/"}, {"side", "no"}});
  EXPECT_EQ(w->shows.back(), "docked");
  auto other = call(true, {{"url", "https://b.example/"}, {"reuseKey", "b"}});
  EXPECT_EQ(other.data["opened"], true);
  EXPECT_EQ(windows.windows.size(), 2u);
  EXPECT_EQ(windows.setups[1].title, "Zoqen内置浏览器");
  parent = nullptr;
  call(true, {{"url", "https://b.example/"}, {"reuseKey", "b"}});
  EXPECT_EQ(windows.windows[1]->shows.back(), "centred");

  // The log names the key and the path, never the host, query or token.
  ASSERT_GE(logLines.size(), 2u);
  // The first address had a token query, yet only its path is logged. Opens without a reuseKey
  // share the key "default".
  EXPECT_EQ(logLines[0], "[ZAV] browser open key=default path=/");
  EXPECT_EQ(logLines[1], "[ZAV] browser open key=default path=/other");
  for (const auto& line : logLines) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

TEST_F(BrowserActionsTest, RefusedPopupsAreLogged) {
  call(true, {{"url", "https://a.example/"}});
  // The loop runs once more than the bound, so the last request is the refused one. The expected
  // line spells out 8, so changing kMaxOpenPopups means changing that text.
  for (size_t i = 0; i <= NativeBrowserWindowController::kMaxOpenPopups; ++i) {
    windows.events[0]->createWebView(kBrowserMainPage, std::string("https://p.example/"));
  }
  EXPECT_EQ(logLines.back(), "[ZAV] browser popup refused: 8 popups already open");
}

// Order counts by the last open, not by creation or by hiding. If 3 were kept, k0 to k3 are opened
// and k0 again, so the order is k1, k2, k3, k0. Hiding the first three closes nothing, and hiding
// k3 closes k1, which has index 1.
TEST_F(BrowserActionsTest, HiddenBrowsersBeyondTheBoundCloseLeastRecentlyOpenedFirst) {
  const int kept = static_cast<int>(BrowserPanelActions::kMaxHiddenBrowsers);
  for (int i = 0; i <= kept; ++i) call(true, {{"url", "https://a.example/"}, {"reuseKey", "k" + std::to_string(i)}});
  call(true, {{"url", "https://a.example/"}, {"reuseKey", "k0"}});  // k1 is now the least recently opened
  // The user closes all but the last: exactly as many as are kept.
  for (int i = 0; i < kept; ++i) EXPECT_FALSE(windows.events[i]->windowShouldClose(kBrowserMainPage));
  // Runs the loop for a while to show that nothing goes. The closing may come after the event has
  // returned, so looking at the list at once would prove nothing.
  EXPECT_FALSE(testing::spinUntil([&] { return !windows.destroyed.empty(); }, 0.3));
  // One past the bound: the least recently opened hidden one goes.
  EXPECT_FALSE(windows.events[kept]->windowShouldClose(kBrowserMainPage));
  EXPECT_TRUE(testing::spinUntil([&] { return !windows.destroyed.empty(); }, 10));
  EXPECT_EQ(windows.destroyed, std::vector<int>{1});
  EXPECT_EQ(actions->browserCount(), static_cast<size_t>(kept));
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "[ZAV] browser closed key=k1"), logLines.end());
  // Its key opens a new window; the others still have theirs.
  call(true, {{"url", "https://b.example/"}, {"reuseKey", "k1"}});
  // One more than the kept + 1 windows made at the start, because the fake's list still counts the
  // destroyed one. The open for k2 below must then leave the number alone and load in window 2.
  ASSERT_EQ(windows.windows.size(), static_cast<size_t>(kept + 2));
  EXPECT_EQ(windows.windows.back()->loads, std::vector<std::string>{"https://b.example/"});
  call(true, {{"url", "https://c.example/"}, {"reuseKey", "k2"}});
  EXPECT_EQ(windows.windows.size(), static_cast<size_t>(kept + 2));
  EXPECT_EQ(windows.windows[2]->loads.back(), "https://c.example/");
}

// This bound counts shown windows too. With none hidden, one more open must still close something:
// reopening k0 made k1 the oldest, so index 1 goes, and the window just asked for must not be the
// one chosen.
TEST_F(BrowserActionsTest, BrowserWindowsBeyondTheBoundCloseLeastRecentlyOpenedFirst) {
  const int most = static_cast<int>(BrowserPanelActions::kMaxBrowserWindows);
  for (int i = 0; i < most; ++i) call(true, {{"url", "https://a.example/"}, {"reuseKey", "k" + std::to_string(i)}});
  call(true, {{"url", "https://a.example/"}, {"reuseKey", "k0"}});
  EXPECT_TRUE(windows.destroyed.empty());
  EXPECT_EQ(actions->browserCount(), static_cast<size_t>(most));
  // One past the bound, all shown: the least recently opened goes, never the new one.
  auto reply = call(true, {{"url", "https://new.example/"}, {"reuseKey", "new"}});
  EXPECT_EQ(reply.data["opened"], true);
  EXPECT_EQ(windows.destroyed, std::vector<int>{1});
  EXPECT_EQ(actions->browserCount(), static_cast<size_t>(most));
  EXPECT_EQ(windows.windows.back()->shows, std::vector<std::string>{"centred"});
}

// Opening the same key twice must not make two listeners. The single log line shows that the
// second open replaced the callback and did not add to it.
TEST_F(BrowserActionsTest, PageProblemsAreLoggedThroughTheLatestCallback) {
  call(true, {{"url", "http://127.0.0.1:8123/"}});
  call(true, {{"url", "http://127.0.0.1:8123/"}});
  FakeBrowserWindow* w = windows.windows[0];
  w->urls[kBrowserMainPage] = "http://127.0.0.1:8123/";
  windows.events[0]->didFinish(kBrowserMainPage);
  ScriptResult page;
  page.value = Json("ZAV Web Authentication Required");
  w->pendingScripts.back()(page);
  EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "[ZAV] browser page problem: zav_web_authentication_required"),
            1);
}

// Neither a reply nor a window may come before the exchange ends. A failure is then answered with
// the exchange's message behind a fixed prefix, and no window is made for it.
TEST_F(BrowserActionsTest, SignInFailureRepliesAndOpensNothing) {
  prepareAtOnce = false;
  std::string id = "fail";
  actions->openBrowserPanel(id, {{"url", "http://127.0.0.1:8123/?token=bad"}});
  EXPECT_FALSE(rc.repliedWithin(id, 0.1));  // the exchange is still running
  ASSERT_EQ(pendingPrepare.size(), 1u);
  pendingPrepare[0](PreparedBrowserURL{std::nullopt, "ZAV token 未返回认证 Cookie（HTTP 401）"});
  auto reply = rc.await(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error.value_or(""), "ZAV 浏览器认证失败：ZAV token 未返回认证 Cookie（HTTP 401）");
  EXPECT_TRUE(windows.windows.empty());

  // A completion after the actions are gone is harmless.
  actions->openBrowserPanel("late", {{"url", "https://a.example/"}});
  // Index 1, since the first completion stays in the list after its call. The address handed over
  // is a valid one, so a completion that still acted would open a window and reply.
  auto late = std::move(pendingPrepare[1]);
  actions.reset();
  late(PreparedBrowserURL{"https://a.example/", std::nullopt});
  EXPECT_FALSE(rc.repliedWithin("late", 0.2));
  EXPECT_TRUE(windows.windows.empty());
}

// Web panels are stricter than the browser action: a leading blank or a missing scheme is refused
// here, while openBrowserPanel trims and completes such addresses. What is accepted goes on
// exactly as sent, including an upper-case scheme.
TEST_F(BrowserActionsTest, WebPanelsTakeOnlyWebAddressesAsSent) {
  for (const Json& params :
       {Json(), Json{{"url", 1}}, Json{{"url", "file:///etc/passwd"}}, Json{{"url", "data:text/html,<b>x</b>"}},
        Json{{"url", " https://a.example/"}}, Json{{"url", "a.example"}}, Json{{"url", "javascript:alert(1)"}}}) {
    auto reply = call(false, params);
    EXPECT_EQ(reply.error.value_or(""), "无效网址") << params.dump();
  }
  EXPECT_TRUE(windows.panels.empty());

  auto reply = call(false, {{"url", "HTTPS://a.example/x?y=1"}});
  EXPECT_EQ(reply.data, Json({{"opened", true}, {"url", "HTTPS://a.example/x?y=1"}}));
  call(false, {{"url", "http://b.example/"}, {"title", "面板"}});
  ASSERT_EQ(windows.panels.size(), 2u);
  EXPECT_EQ(windows.panels[0]->setup.title, "官方控制台");
  EXPECT_EQ(windows.panels[0]->setup.url, "HTTPS://a.example/x?y=1");
  EXPECT_EQ(std::make_pair(windows.panels[0]->setup.width, windows.panels[0]->setup.height), std::make_pair(1120, 760));
  // Its pages' dialogs and new-window requests get the application's own answers.
  ASSERT_TRUE(windows.panels[0]->setup.ui.newWindow);
  // Called as the panel would call it. The request arriving in newWindows shows that the handlers
  // from the services were passed into the panel's setup.
  windows.panels[0]->setup.ui.newWindow({"x-custom:run", true});
  ASSERT_EQ(newWindows.size(), 1u);
  EXPECT_EQ(newWindows[0].url, "x-custom:run");
  EXPECT_EQ(windows.panels[1]->setup.title, "面板");
  EXPECT_EQ(actions->webPanelCount(), 2u);

  // Its failures go to the page-serving chain's handler; closing forgets it.
  windows.panels[1]->setup.onProvisionalFailure("http://b.example/", "refused");
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{{"http://b.example/", "refused"}}));
  // A panel calls onClosed while it is still running, so destroying it there would pull the object
  // from under its own call. It is forgotten and destroyed later from the loop, hence a count of 2
  // right after and 1 once the loop has run.
  windows.panels[0]->setup.onClosed();
  EXPECT_EQ(actions->webPanelCount(), 2u);  // not inside the window's own close
  EXPECT_TRUE(testing::spinUntil([&] { return actions->webPanelCount() == 1; }));
  EXPECT_EQ(windows.panelsDestroyed, 1);
}

}  // namespace
}  // namespace zq
