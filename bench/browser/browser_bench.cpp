// "app.openBrowserPanel" with an agent token address against a bare web view, with the fake agent
// (tests/fixtures/agent/fake_zav.js) on loopback.
//
//   bench/browser/run.sh [build-folder] [rounds]
//
// In alternating rounds (the order flips every round, so load elsewhere hits both series alike):
// 1. The action: from the call with the token address until the new browser window has loaded
//    the agent's signed-in page (its title shows the page's), through the real sign-in (the token
//    request, the cookies installed in the shared store), a new browser window and its web view.
// 2. The floor: a bare web view in a new window, the agent's cookie already in the store, loading
//    the clean address until the signed-in page has finished loading and shows its title.
// Each round makes a fresh window (and web process) on both sides and closes it afterwards.
// Medians in milliseconds, and their ratio.
#include "agent/zav_browser_url.h"
#include "bridge/reply_channels.h"
#include "browser/browser_panel_actions.h"
#include "platform/glib_event_loop.h"
#include "platform/linux/gtk_browser_window.h"
#include "platform/linux/webkit_sign_in_cookies.h"

#include "../../tests/fixtures/agent/fake_agent.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kSignedInTitle = "ZAV Fake Agent";

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Replies land here (they are evaluated in "the page").
class ReplySink : public zq::WebView {
 public:
  void evaluateScript(const std::string& script, zq::ScriptCompletion) override { last = script; }
  void callAsyncFunction(const std::string&, zq::ScriptCompletion) override {}
  void loadURL(const std::string&) override {}
  void loadHTML(const std::string&) override {}
  void loadFile(const std::string&, const std::string&) override {}
  std::string currentURL() const override { return ""; }
  std::string last;
};

// The real browser windows, watched for the title that the signed-in page gives them.
class WatchedWindow : public zq::BrowserWindow {
 public:
  WatchedWindow(std::unique_ptr<zq::BrowserWindow> inner, bool* loaded) : inner_(std::move(inner)), loaded_(loaded) {}
  void setTitle(const std::string& title) override {
    if (title.rfind(kSignedInTitle, 0) == 0) *loaded_ = true;
    inner_->setTitle(title);
  }
  std::string title() const override { return inner_->title(); }
  void setAddressText(const std::string& text) override { inner_->setAddressText(text); }
  std::string addressText() const override { return inner_->addressText(); }
  void setStatusText(const std::string& text) override { inner_->setStatusText(text); }
  void setSpinning(bool spinning) override { inner_->setSpinning(spinning); }
  void loadURL(const std::string& url, double timeout) override { inner_->loadURL(url, timeout); }
  void loadHTML(const std::string& html) override { inner_->loadHTML(html); }
  void goBack() override { inner_->goBack(); }
  void goForward() override { inner_->goForward(); }
  void reload() override { inner_->reload(); }
  std::string pageURL(zq::BrowserPageId page) const override { return inner_->pageURL(page); }
  std::string pageTitle(zq::BrowserPageId page) const override { return inner_->pageTitle(page); }
  void evaluateScript(zq::BrowserPageId page, const std::string& script, zq::ScriptCompletion done) override {
    inner_->evaluateScript(page, script, std::move(done));
  }
  zq::BrowserPageId openPopup(zq::BrowserPageId opener, const std::string& title, int w, int h) override {
    return inner_->openPopup(opener, title, w, h);
  }
  void closePopup(zq::BrowserPageId popup) override { inner_->closePopup(popup); }
  std::optional<zq::DockingGeometry> dockingGeometry(zq::MainWindow& parent) const override {
    return inner_->dockingGeometry(parent);
  }
  void showDocked(zq::MainWindow& parent, const zq::ScreenRect& frame) override { inner_->showDocked(parent, frame); }
  void showCentred() override { inner_->showCentred(); }
  void bringToFront() override { inner_->bringToFront(); }
  void hide() override { inner_->hide(); }
  void showAlertSheet(const std::string& m, const std::string& i, const std::string& b,
                      std::function<void()> done) override {
    inner_->showAlertSheet(m, i, b, std::move(done));
  }

 private:
  std::unique_ptr<zq::BrowserWindow> inner_;
  bool* loaded_;
};

class WatchedWindows : public zq::WebWindowFactory {
 public:
  std::unique_ptr<zq::BrowserWindow> makeBrowserWindow(zq::BrowserWindowEvents& events,
                                                       const zq::BrowserWindowSetup& setup) override {
    return std::make_unique<WatchedWindow>(gtk_.makeBrowserWindow(events, setup), &loaded);
  }
  std::unique_ptr<zq::WebPanel> openWebPanel(zq::WebPanelSetup setup) override {
    return gtk_.openWebPanel(std::move(setup));
  }
  bool loaded = false;

 private:
  zq::GtkWebWindows gtk_;
};

struct Agent {
  int port = 0;
  GPid pid = 0;
};

Agent startAgent(const std::string& token) {
  Agent agent;
  agent.port = zq::testing::freeLoopbackPortPair();
  std::string port = std::to_string(agent.port);
  std::string script = zq::testing::FakeAgentRoot::scriptSource();
  std::string node = zq::testing::FakeAgentRoot::machineNode();
  std::string tokenEnv = "FAKE_ZAV_TOKEN=" + token;
  const char* argv[] = {node.c_str(), script.c_str(), "web",        "--no-open", "--host",
                        "127.0.0.1",  "--port",       port.c_str(), nullptr};
  char** env = g_environ_setenv(g_get_environ(), "FAKE_ZAV_TOKEN", token.c_str(), TRUE);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), env,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, &agent.pid,
                     &error)) {
    std::fprintf(stderr, "cannot start the fake agent: %s\n", error ? error->message : "?");
    std::exit(1);
  }
  g_strfreev(env);
  // Its port answers once it listens.
  zq::GlibEventLoop::runUntil([&] { return !zq::testing::loopbackPortBindable(agent.port); }, 20.0);
  return agent;
}

// The action, from the call to the signed-in page in its new window.
double actionRound(zq::ReplyChannels& replies, zq::EventLoop& loop, zq::ZavBrowserSignIn& signIn,
                   const std::string& tokenURL, int round) {
  WatchedWindows windows;
  auto actions = std::make_unique<zq::BrowserPanelActions>(
      zq::BrowserPanelActions::Services{replies,
                                        loop,
                                        windows,
                                        [&signIn](const std::string& url, zq::PreparedBrowserURLCompletion done) {
                                          signIn.prepareZAVBrowserURL(url, std::move(done));
                                        },
                                        [] { return static_cast<zq::MainWindow*>(nullptr); },
                                        {},
                                        {},
                                        [](const std::string&) {},
                                        ""});
  auto start = SteadyClock::now();
  actions->openBrowserPanel("r" + std::to_string(round), zq::Json{{"url", tokenURL}});
  if (!zq::GlibEventLoop::runUntil([&] { return windows.loaded; }, 30.0)) {
    std::fprintf(stderr, "round %d: the browser never showed the signed-in page\n", round);
    std::exit(1);
  }
  double ms = msSince(start);
  actions.reset();  // closes the window
  return ms;
}

// The floor: a bare web view loading the clean address with the cookie already in the store.
double bareRound(const std::string& cleanURL, int round) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 760);
  GtkWidget* view = webkit_web_view_new_with_context(webkit_web_context_get_default());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  struct State {
    bool finished = false;
  } state;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<State*>(data)->finished = true;
                   }),
                   &state);
  auto start = SteadyClock::now();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), cleanURL.c_str());
  bool ok = zq::GlibEventLoop::runUntil(
      [&] {
        const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
        return state.finished && title && std::string(title) == kSignedInTitle;
      },
      30.0);
  double ms = msSince(start);
  gtk_widget_destroy(window);
  if (!ok) {
    std::fprintf(stderr, "round %d: the bare view never showed the signed-in page\n", round);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  gtk_init(nullptr, nullptr);
  zq::GlibEventLoop loop;
  zq::EventLoop::setMain(&loop);
  ReplySink sink;
  zq::ReplyChannels replies(loop, [&sink] { return &sink; }, {});
  zq::WebKitSignInCookies cookies;
  zq::ZavBrowserSignIn signIn(&cookies, [](const std::string&) {});

  const std::string token = "benchtoken0123456789abcdef";
  Agent agent = startAgent(token);
  std::string clean = "http://127.0.0.1:" + std::to_string(agent.port) + "/";
  std::string tokenURL = clean + "?token=" + token;

  // Warm-up: the first web process, the first connection, and the cookie for the floor.
  actionRound(replies, loop, signIn, tokenURL, 0);
  bareRound(clean, 0);

  std::vector<double> action, bare;
  for (int round = 1; round <= rounds; ++round) {
    if (round % 2) {
      action.push_back(actionRound(replies, loop, signIn, tokenURL, round));
      bare.push_back(bareRound(clean, round));
    } else {
      bare.push_back(bareRound(clean, round));
      action.push_back(actionRound(replies, loop, signIn, tokenURL, round));
    }
  }
  ::kill(agent.pid, SIGTERM);
  g_spawn_close_pid(agent.pid);

  double a = median(action), b = median(bare);
  std::printf("rounds %d (alternating), medians in ms\n", rounds);
  std::printf("%-58s %8.1f\n", "app.openBrowserPanel, token address -> signed-in page", a);
  std::printf("%-58s %8.1f\n", "bare web view, cookie already set -> same page", b);
  std::printf("%-58s %8.2f\n", "ratio action / bare", a / b);
  return 0;
}
