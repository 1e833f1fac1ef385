// Agent sign-in over libsoup and WebKit against the fake agent service (tests/fixtures/agent):
// the token address is requested once, without following the redirect and without a Cookie
// header, and its cookies are read field by field. With a display, prepareZAVBrowserURL also
// installs them into the shared cookie manager, where they can be read back.
#include "../unit/loopback_sockets.h"
#include "../unit/test_support.h"
#include "agent/zav_browser_url.h"
#include "loopback_http_server.h"
#include "platform/linux/host_soup_session.h"
#include "platform/linux/soup_url_fetcher.h"
#include "platform/linux/webkit_sign_in_cookies.h"
#include "platform/linux/website_data_folder.h"
#include "support/child_process.h"

#include "../fixtures/agent/fake_agent.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <optional>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

namespace zq {
namespace {

using testing::FakeAgentRoot;
using testing::modeOf;

// The fake service on a free port, its output in the root's log.
class RunningFakeAgent {
 public:
  // `host`: the address it listens on, "127.0.0.1" or "::1".
  explicit RunningFakeAgent(std::string host = "127.0.0.1") : host_(std::move(host)) {
    port_ = testing::freeLoopbackPortPair();
    int log = ::open(root_.logPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    SpawnRequest request;
    request.program = FakeAgentRoot::machineNode();
    request.args = {request.program, root_.path() + "/node_modules/@deepseek-ai/zav/lib/bin.js",
                    "web",           "--no-open",
                    "--host",        host_,
                    "--port",        std::to_string(port_)};
    request.stdoutFd = log;
    request.stderrFd = log;
    child_ = ChildProcess::start(request);
    ::close(log);
    if (child_) url_ = testing::awaitTokenAddress(root_.logPath()).value_or("");
  }
  ~RunningFakeAgent() {
    if (child_) {
      child_->kill();
      child_->waitForExit(10);
    }
  }
  const std::string& tokenURL() const { return url_; }
  std::string base() const { return "http://" + (host_ == "::1" ? "[::1]" : host_) + ":" + std::to_string(port_); }
  int port() const { return port_; }
  // What the service has seen so far: [{path, signedIn, cookie}].
  Json requestsSeen() const {
    std::optional<FetchResponse> response;
    SoupUrlFetcher().fetch(base() + "/__fake/requests", 10, "test", [&](FetchResponse r) { response = std::move(r); });
    testing::spinUntil([&] { return response.has_value(); }, 15.0);
    return response ? parseJson(response->body).value_or(Json()) : Json();
  }

 private:
  std::string host_;
  FakeAgentRoot root_;
  int port_ = 0;
  std::shared_ptr<ChildProcess> child_;
  std::string url_;
};

TokenAddressAnswer request(WebKitSignInCookies& service, const std::string& url) {
  std::optional<TokenAddressAnswer> answer;
  service.requestTokenAddress(url, std::nullopt, [&](TokenAddressAnswer a) { answer = std::move(a); });
  EXPECT_TRUE(testing::spinUntil([&] { return answer.has_value(); }, 30.0)) << url;
  return answer.value_or(TokenAddressAnswer{});
}

// The names of the cookies that the shared cookie manager would send to `url`.
std::vector<std::string> cookieNamesFor(const std::string& url) {
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(webkit_web_context_get_default()));
  std::optional<std::vector<std::string>> names;
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::optional<std::vector<std::string>>*>(data);
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        out->emplace();
        for (GList* item = list; item; item = item->next) {
          (*out)->push_back(soup_cookie_get_name(static_cast<SoupCookie*>(item->data)));
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
      },
      &names);
  EXPECT_TRUE(testing::spinUntil([&] { return names.has_value(); }, 30.0)) << url;
  std::vector<std::string> sorted = names.value_or(std::vector<std::string>{});
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// The main loop as the sign-in sees it, holding what is posted to it until the test releases it,
// so that the test can act between the address check and what follows it.
class HeldLoop : public EventLoop {
 public:
  explicit HeldLoop(EventLoop& inner) : inner_(inner) {}
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> guard(mutex_);
    held_.push_back(std::move(task));
  }
  void postDelayed(double seconds, std::function<void()> task) override {
    inner_.postDelayed(seconds, std::move(task));
  }
  TimerId startRepeatingTimer(double seconds, std::function<void()> tick) override {
    return inner_.startRepeatingTimer(seconds, std::move(tick));
  }
  void cancelTimer(TimerId id) override { inner_.cancelTimer(id); }
  bool isMainThread() const override { return inner_.isMainThread(); }

  size_t heldCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_.size();
  }
  void release() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      tasks.swap(held_);
    }
    for (auto& task : tasks) inner_.post(std::move(task));
  }

 private:
  EventLoop& inner_;
  std::mutex mutex_;
  std::vector<std::function<void()>> held_;
};

class AgentSignInCookiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FakeAgentRoot::machineNode().empty()) GTEST_SKIP() << "node is not installed (tools/install-deps.sh)";
    ASSERT_FALSE(agent_.tokenURL().empty()) << "the fake agent did not start";
  }
  GlibEventLoop loop_;
  RunningFakeAgent agent_;
  WebKitSignInCookies service_;
};

TEST_F(AgentSignInCookiesTest, TokenAddressAnswersWithTheRedirectAndItsCookies) {
  TokenAddressAnswer answer = request(service_, agent_.tokenURL());
  EXPECT_FALSE(answer.transportError);
  EXPECT_EQ(answer.status, 302) << "the redirect is not followed";
  ASSERT_EQ(answer.cookies.size(), 2u);
  EXPECT_EQ(answer.cookies[0].name, "zav_session");
  EXPECT_EQ(answer.cookies[0].domain, "127.0.0.1");
  EXPECT_EQ(answer.cookies[0].path, "/");
  EXPECT_TRUE(answer.cookies[0].httpOnly);
  EXPECT_EQ(answer.cookies[0].sameSite, "Lax");
  EXPECT_EQ(answer.cookies[1].name, "zav_csrf");
  EXPECT_FALSE(answer.cookies[1].httpOnly);
  EXPECT_FALSE(answer.cookies[1].expires);

  // A wrong token: the sign-in page, no cookies; a page without Set-Cookie: status only.
  answer = request(service_, agent_.base() + "/?token=wrong");
  EXPECT_EQ(answer.status, 401);
  EXPECT_TRUE(answer.cookies.empty());
  answer = request(service_, agent_.base() + "/no-cookie?token=x");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.cookies.empty());

  // The service saw each token request once, never the redirect's target, and never a cookie.
  Json seen = agent_.requestsSeen();
  ASSERT_TRUE(seen.is_array()) << seen;
  std::vector<std::string> paths;
  for (const auto& r : seen) {
    paths.push_back(r["path"]);
    EXPECT_EQ(r["cookie"], "") << r;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/", "/no-cookie"}));
}

TEST_F(AgentSignInCookiesTest, RefusedConnectionIsATransportError) {
  int closed = testing::freeLoopbackPortPair();
  TokenAddressAnswer answer = request(service_, "http://127.0.0.1:" + std::to_string(closed) + "/?token=x");
  ASSERT_TRUE(answer.transportError);
  EXPECT_FALSE(answer.status);
  EXPECT_NE(answer.transportError->find("refused"), std::string::npos) << *answer.transportError;
}

// "localhost" leads to 127.0.0.1 and ::1: with a second listener on ::1 the token could reach
// another program, so it is not sent at all.
TEST_F(AgentSignInCookiesTest, LocalhostServedOnBothFamiliesGetsNoToken) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the cookie manager needs one";
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  std::optional<testing::LoopbackListener> foreign;
  foreign.emplace(agent_.port(), true);
  ASSERT_TRUE(foreign->ok()) << "no ::1 on this machine";
  std::vector<std::string> log;
  ZavBrowserSignIn signIn(
      &service_, [&](const std::string& line) { log.push_back(line); }, &loop_);
  std::optional<PreparedBrowserURL> prepared;
  std::string url =
      "http://localhost:" + std::to_string(agent_.port()) + "/?token=" + testing::tokenOf(agent_.tokenURL());
  signIn.prepareZAVBrowserURL(url, [&](PreparedBrowserURL r) { prepared = std::move(r); });
  ASSERT_TRUE(testing::spinUntil([&] { return prepared.has_value(); }, 30.0));
  EXPECT_FALSE(foreign->receivedData()) << "the listener on ::1 was sent the request";
  EXPECT_FALSE(prepared->url);
  EXPECT_EQ(prepared->error, std::string(ZavBrowserSignIn::kAmbiguousLocalhostError));
  Json seen = agent_.requestsSeen();
  EXPECT_EQ(seen, Json::array()) << "no request at all";

  // With the service alone on its port, the name signs in at the address that answered.
  foreign.reset();
  prepared.reset();
  signIn.prepareZAVBrowserURL(url, [&](PreparedBrowserURL r) { prepared = std::move(r); });
  ASSERT_TRUE(testing::spinUntil([&] { return prepared.has_value(); }, 30.0));
  EXPECT_EQ(prepared->url, agent_.base() + "/") << prepared->error.value_or("");
}

// The whole sign-in with WebKit's cookie manager, which needs a display (run under xvfb-run).
TEST_F(AgentSignInCookiesTest, PrepareInstallsTheCookiesForEveryWebView) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the cookie manager needs one";
  std::vector<std::string> log;
  ZavBrowserSignIn signIn(&service_, [&](const std::string& line) { log.push_back(line); });
  std::optional<PreparedBrowserURL> prepared;
  signIn.prepareZAVBrowserURL(agent_.tokenURL(), [&](PreparedBrowserURL r) { prepared = std::move(r); });
  ASSERT_TRUE(testing::spinUntil([&] { return prepared.has_value(); }, 30.0));
  ASSERT_FALSE(prepared->error) << *prepared->error;
  EXPECT_EQ(prepared->url, agent_.base() + "/");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "[ZAV] token exchange cookies=2");
  for (const auto& line : log) EXPECT_EQ(line.find(testing::tokenOf(agent_.tokenURL())), std::string::npos) << line;

  EXPECT_EQ(cookieNamesFor(agent_.base() + "/"), (std::vector<std::string>{"zav_csrf", "zav_session"}));
}

// The token and the session go only to the address that answered the check of a name: a listener
// that takes ::1 at the service's port after "localhost" was checked gets neither the token nor,
// later, the cookies; the browser is sent to the address that answered.
TEST_F(AgentSignInCookiesTest, SignInStaysOnTheAddressThatAnswered) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the cookie manager needs one";
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  HeldLoop held(loop_);
  std::vector<std::string> log;
  ZavBrowserSignIn signIn(
      &service_, [&](const std::string& line) { log.push_back(line); }, &held);
  std::optional<PreparedBrowserURL> prepared;
  std::string port = std::to_string(agent_.port());
  signIn.prepareZAVBrowserURL("http://localhost:" + port + "/?token=" + testing::tokenOf(agent_.tokenURL()),
                              [&](PreparedBrowserURL r) { prepared = std::move(r); });
  ASSERT_TRUE(testing::waitFor([&] { return held.heldCount() > 0; }, 30.0)) << "the address check did not end";
  testing::LoopbackListener late(agent_.port(), true);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(testing::spinUntil(
      [&] {
        held.release();
        return prepared.has_value();
      },
      60.0));
  EXPECT_FALSE(late.receivedData()) << "the listener that came after the check was sent the request";
  ASSERT_FALSE(prepared->error) << *prepared->error;
  EXPECT_EQ(prepared->url, agent_.base() + "/") << "the browser opens the address that answered";
  EXPECT_EQ(cookieNamesFor(agent_.base() + "/"), (std::vector<std::string>{"zav_csrf", "zav_session"}));
  EXPECT_EQ(cookieNamesFor("http://localhost:" + port + "/"), std::vector<std::string>{})
      << "no cookie for a name that is resolved again";
}

// A service on ::1 alone: the exchange and the browser go to [::1], and the cookies are there.
TEST_F(AgentSignInCookiesTest, ServiceOnIPv6AloneIsReachedThere) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the cookie manager needs one";
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  RunningFakeAgent v6("::1");
  ASSERT_FALSE(v6.tokenURL().empty()) << "the fake agent did not start on ::1";
  std::vector<std::string> log;
  ZavBrowserSignIn signIn(
      &service_, [&](const std::string& line) { log.push_back(line); }, &loop_);
  std::optional<PreparedBrowserURL> prepared;
  signIn.prepareZAVBrowserURL(
      "http://LocalHost:" + std::to_string(v6.port()) + "/app?token=" + testing::tokenOf(v6.tokenURL()) + "&x=1",
      [&](PreparedBrowserURL r) { prepared = std::move(r); });
  ASSERT_TRUE(testing::spinUntil([&] { return prepared.has_value(); }, 60.0));
  ASSERT_FALSE(prepared->error) << *prepared->error;
  EXPECT_EQ(prepared->url, v6.base() + "/app?x=1");
  EXPECT_EQ(cookieNamesFor(v6.base() + "/app"), (std::vector<std::string>{"zav_csrf", "zav_session"}));
}

// Only cookies that the store would send to the clean address sign in: an answer whose cookies
// are already expired, Secure over http, or for another path is the no-cookie error.
TEST(AgentSignInSendableCookies, OnlyCookiesSentToTheCleanAddressCount) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the cookie manager needs one";
  struct Case {
    const char* path;
    const char* setCookie;
    bool signedIn;
  };
  const Case cases[] = {
      {"/max-age", "gone_a=1; Path=/; Max-Age=0", false},
      {"/expired", "gone_b=1; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT", false},
      {"/secure", "gone_c=1; Path=/; Secure", false},
      {"/chat", "gone_d=1; Path=/other", false},
      {"/mixed", "gone_e=1; Path=/; Max-Age=0\r\nSet-Cookie: kept_e=1; Path=/mixed", true},
      {"/plain", "kept_f=1; Path=/", true},
  };
  std::map<std::string, testing::LoopbackHTTPServer::Route> routes;
  for (const auto& c : cases) {
    routes[std::string(c.path) + "?token=t"] = {302, "",
                                                std::string("Location: /\r\nSet-Cookie: ") + c.setCookie + "\r\n"};
  }
  testing::LoopbackHTTPServer service(routes);
  GlibEventLoop loop;
  WebKitSignInCookies cookies;
  for (const auto& c : cases) {
    std::vector<std::string> log;
    ZavBrowserSignIn signIn(
        &cookies, [&](const std::string& line) { log.push_back(line); }, &loop);
    std::optional<PreparedBrowserURL> prepared;
    signIn.prepareZAVBrowserURL(service.url(std::string(c.path) + "?token=t"),
                                [&](PreparedBrowserURL r) { prepared = std::move(r); });
    ASSERT_TRUE(testing::spinUntil([&] { return prepared.has_value(); }, 30.0)) << c.path;
    if (c.signedIn) {
      EXPECT_EQ(prepared->url, service.url(c.path)) << c.path << ": " << prepared->error.value_or("");
    } else {
      EXPECT_EQ(prepared->error, "ZAV token 未返回认证 Cookie（HTTP 302）") << c.path;
    }
  }
}

// A Set-Cookie value of bytes the parser drops gives no cookie: the no-cookie error, nothing
// installed.
TEST_F(AgentSignInCookiesTest, CookiesThatDoNotParseWholeAreNoSignIn) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: the cookie manager needs one";
  std::vector<std::string> log;
  ZavBrowserSignIn signIn(&service_, [&](const std::string& line) { log.push_back(line); });
  std::optional<PreparedBrowserURL> prepared;
  signIn.prepareZAVBrowserURL(agent_.base() + "/bad-cookie?token=x",
                              [&](PreparedBrowserURL r) { prepared = std::move(r); });
  ASSERT_TRUE(testing::spinUntil([&] { return prepared.has_value(); }, 30.0));
  EXPECT_FALSE(prepared->url) << *prepared->url;
  EXPECT_EQ(prepared->error, "ZAV token 未返回认证 Cookie（HTTP 302）");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "[ZAV] token exchange failed: ZAV token 未返回认证 Cookie（HTTP 302）");
}

// The site-data folder holds the sign-in cookies: private before WebKit opens it, also when an
// older copy left it readable.
TEST(WebsiteDataFolder, MadePrivateOnEveryStart) {
  testing::TempDir dir;
  std::string folder = dir / "data/com.zoqen.ai";
  std::string cookies = folder + "/" + kCookieStoreName, hsts = folder + "/" + kHstsStoreName;
  protectWebsiteDataFolder(folder);  // a first start
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(cookies), 0600);
  EXPECT_EQ(modeOf(hsts), 0600);

  // An older copy's stores: readable by everyone, with a journal beside.
  std::string journal = cookies + "-wal";
  testing::writeFile(journal, "");
  for (const auto& [path, was] : {std::pair{folder, 0755}, {cookies, 0644}, {hsts, 0644}, {journal, 0644}}) {
    ::chmod(path.c_str(), was);
  }
  protectWebsiteDataFolder(folder);
  for (const auto& path : {folder, cookies, hsts}) EXPECT_EQ(modeOf(path), path == folder ? 0700 : 0600) << path;
  EXPECT_EQ(modeOf(journal), 0600);

  // A link in place of a store is not followed.
  std::string elsewhere = dir / "elsewhere";
  testing::writeFile(elsewhere, "x");
  ::chmod(elsewhere.c_str(), 0644);
  ::unlink(hsts.c_str());
  ASSERT_EQ(::symlink(elsewhere.c_str(), hsts.c_str()), 0);
  protectWebsiteDataFolder(folder);
  EXPECT_EQ(modeOf(elsewhere), 0644);
}

// Whatever links the site-data folder holds, the cookies go only into a private file in a private
// folder, made so before WebKit opens the store (WebKit would make it 0644 in a 0755 folder): the
// user's own link to the folder is followed and its target made private; a link in place of the
// store is replaced by a private file, its target left alone; another user's link leads nowhere,
// and the cookies then stay in memory. The path handed to WebKit holds no link.
TEST(WebsiteDataFolder, CookieStorePrivateWhateverLinksTheFolderHolds) {
  const bool root = ::geteuid() == 0;  // another user's link needs lchown
  struct Case {
    const char* what;
    bool folderIsLink, storeIsLink, linkIsTheirs;
  };
  const Case cases[] = {
      {"the folder is the user's link", true, false, false},
      {"the store is a link", false, true, false},
      {"both are links", true, true, false},
      {"the folder is another user's link", true, false, true},
  };
  for (const auto& c : cases) {
    if (c.linkIsTheirs && !root) continue;
    testing::TempDir dir;
    std::string parent = dir / "data", folder = parent + "/com.zoqen.ai";
    std::string real = dir / "elsewhere", outside = dir / "outside.sqlite";
    std::filesystem::create_directories(parent);
    std::filesystem::create_directories(real);
    ::chmod(real.c_str(), 0755);
    testing::writeFile(outside, "somebody's data");
    ::chmod(outside.c_str(), 0644);
    std::string storeFolder = folder;
    if (c.folderIsLink) {
      ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
      if (c.linkIsTheirs) {
        ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
      }
      storeFolder = real;
    } else {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    std::string store = storeFolder + "/" + kCookieStoreName;
    if (c.storeIsLink) {
      ASSERT_EQ(::symlink(outside.c_str(), store.c_str()), 0);
    }

    std::optional<std::string> given = protectWebsiteDataFolder(folder);
    EXPECT_EQ(testing::readFile(outside), "somebody's data") << c.what;
    EXPECT_EQ(modeOf(outside), 0644) << c.what;
    if (c.linkIsTheirs) {
      EXPECT_EQ(given, std::nullopt) << c.what;
      EXPECT_EQ(modeOf(real), 0755) << c.what << ": another user's link was followed";
      EXPECT_FALSE(std::filesystem::exists(real + "/" + kCookieStoreName)) << c.what;
      continue;
    }
    if (!given) {
      ADD_FAILURE() << c.what << ": no store";
      continue;
    }
    EXPECT_EQ(*given, std::filesystem::canonical(storeFolder).string() + "/" + kCookieStoreName) << c.what;
    std::error_code missing;
    EXPECT_EQ(std::filesystem::canonical(*given, missing).string(), *given) << c.what << ": a link in the path";
    struct stat info {};
    if (::lstat(given->c_str(), &info) != 0) {
      ADD_FAILURE() << c.what << ": no store at " << *given;
      continue;
    }
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(modeOf(storeFolder), 0700) << c.what;
  }
}

// A session has the time-out it is made with, and goes past the user's proxies entirely only when
// asked (otherwise only for loopback: LoopbackProxy); it names no User-Agent of its own.
TEST(HostSoupSession, TimeOutAndProxyAsAsked) {
  struct Case {
    unsigned timeoutSeconds;
    SoupProxy proxy;
  };
  const Case cases[] = {{12, SoupProxy::None}, {30, SoupProxy::System}, {60, SoupProxy::System}};
  for (const auto& c : cases) {
    SoupSession* session = newHostSoupSession(c.timeoutSeconds, c.proxy);
    EXPECT_EQ(soup_session_get_timeout(session), c.timeoutSeconds);
    EXPECT_EQ(soup_session_get_proxy_resolver(session),
              c.proxy == SoupProxy::None ? nullptr : loopbackDirectProxyResolver())
        << c.timeoutSeconds;
    EXPECT_EQ(soup_session_get_user_agent(session), nullptr);
    g_object_unref(session);
  }
}

TEST(AgentSetCookieFields, EachFieldParsedForTheAddress) {
  auto cookies = WebKitSignInCookies::parseSetCookieFields(
      {"a=1; Path=/", "b=2; Domain=other.example; Path=/", "c=3, d=4; Path=/x",
       "e=5; Max-Age=3600; Secure; SameSite=Strict", "f=\xff\xfe; Path=/", "g=\xc3\xbf; Path=/"},
      "http://127.0.0.1:4000/?token=t");
  std::vector<std::string> names;
  for (const auto& cookie : cookies) names.push_back(cookie.name + "=" + cookie.value);
  // Another domain is refused, and so is a value that is not UTF-8; a comma inside one field stays
  // part of its value.
  EXPECT_EQ(names, (std::vector<std::string>{"a=1", "c=3, d=4", "e=5"}));
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_TRUE(cookies[2].expires);
  EXPECT_TRUE(cookies[2].secure);
  EXPECT_EQ(cookies[2].sameSite, "Strict");
}

}  // namespace
}  // namespace zq
