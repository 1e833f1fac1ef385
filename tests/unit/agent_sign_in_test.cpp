// Signing agent-service addresses in: the clean address, the judgement of the token address's
// answer, and prepareZAVBrowserURL's order of work over a scripted cookie service.
#include "agent/zav_browser_url.h"
#include "agent/zav_token_exchange.h"
#include "loopback_sockets.h"
#include "platform/sign_in_cookies.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq {
namespace {

// Items are dropped when their decoded, case-sensitive name is exactly "token", whatever their
// value. The rest keeps its order and its escapes as written, and the "?" goes too once no item is
// left.
TEST(AgentCleanURL, RemovesOnlyTokenItems) {
  struct Case {
    const char* in;
    // Each row holds a value: an address that cannot be split is expected back as its own text,
    // not as nullopt.
    std::optional<std::string> out;
  };
  // For example, "?token=a&b=%20x&token=c" loses its first and last items and becomes "?b=%20x",
  // with no stray "&" and with "%20" left encoded.
  const Case cases[] = {
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/"},
      {"http://127.0.0.1:3000/?token=abc", "http://127.0.0.1:3000/"},
      {"http://127.0.0.1:3000/app?a=1&token=abc#frag", "http://127.0.0.1:3000/app?a=1#frag"},
      {"http://127.0.0.1:3000/?token=abc#x", "http://127.0.0.1:3000/#x"},
      {"http://localhost:3000/?token=a&b=%20x&token=c", "http://localhost:3000/?b=%20x"},
      {"http://127.0.0.1:3000/?Token=abc", "http://127.0.0.1:3000/?Token=abc"},
      {"http://127.0.0.1:3000/?tokens=1&xtoken=2", "http://127.0.0.1:3000/?tokens=1&xtoken=2"},
      {"http://127.0.0.1:3000/?%74oken=abc&z", "http://127.0.0.1:3000/?z"},  // names compare decoded
      {"http://127.0.0.1:3000/?token", "http://127.0.0.1:3000/"},
      {"http://127.0.0.1:3000/?token=", "http://127.0.0.1:3000/"},
      {"http://[::1]:3000/p?token=x&q=%E4%B8%AD", "http://[::1]:3000/p?q=%E4%B8%AD"},
      {"https://example.com/a?b=1#token=x", "https://example.com/a?b=1#token=x"},  // a fragment is no query
      {"not a url?token=x", "not a url?token=x"},                                  // cannot be split: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(cleanZAVAuthenticatedURL(c.in), c.out) << c.in;
}

TEST(AgentTokenExchange, JudgementOfTheAnswer) {
  BrowserCookie cookie{"zav_session", "s", "127.0.0.1", "/", std::nullopt, false, true, "Lax"};
  // Flattens both alternatives of the result into one string, so that one comparison checks the
  // kind, the number and the text together: "401 ..." for an error, "cookies=2 status=302" for
  // cookies.
  auto description = [](const TokenAddressAnswer& answer) {
    auto result = ZavTokenCookieExchange::judge(answer);
    // get_if gives a null pointer when the result holds cookies, which makes the std::get below
    // valid.
    if (auto* error = std::get_if<ZavExchangeError>(&result))
      return std::to_string(error->code) + " " + error->description;
    auto& read = std::get<ZavAnswerCookies>(result);
    return "cookies=" + std::to_string(read.cookies.size()) + " status=" + std::to_string(read.status);
  };
  // The answer lists the transport error, the HTTP status and the cookies, in that order. Two
  // equal cookies count as two, so judging does not merge duplicates.
  EXPECT_EQ(description({std::nullopt, 302, {cookie, cookie}}), "cookies=2 status=302");
  EXPECT_EQ(description({"Connection terminated unexpectedly", 302, {cookie}}),
            "cookies=1 status=302");  // error ignored
  // Without cookies the HTTP status itself becomes the error code, and even a 200 is a failure:
  // signing in depends on the cookies, not on the status.
  EXPECT_EQ(description({std::nullopt, 401, {}}), "401 ZAV token 未返回认证 Cookie（HTTP 401）");
  EXPECT_EQ(description({std::nullopt, 200, {}}), "200 ZAV token 未返回认证 Cookie（HTTP 200）");
  // A transport error without cookies gets code 0, and its text is passed on unchanged.
  EXPECT_EQ(description({"Could not connect: Connection refused", std::nullopt, {}}),
            "0 Could not connect: Connection refused");
  // When there are no cookies, a transport error outranks a status: the result is code 0 with the
  // error's text, not code 200.
  EXPECT_EQ(description({"timed out", 200, {}}), "0 timed out");
  // A default answer has no error, no status and no cookies; code 1 keeps it apart from a
  // transport error.
  EXPECT_EQ(description({}), "1 ZAV token 交换没有返回 HTTP 响应");
}

// A cookie service whose answers the test releases by hand.
class ScriptedCookies : public SignInCookieService {
 public:
  // Records the call and returns without answering, so a test can look at the state between the
  // request and its answer.
  void requestTokenAddress(const std::string& url, const std::optional<std::string>& pinned,
                           std::function<void(TokenAddressAnswer)> done) override {
    requested.push_back(url);
    connectTo.push_back(pinned);
    // The callback stays here after it is called, so a test can call it a second time to play a
    // duplicate answer.
    pendingRequest = std::move(done);
  }
  void installCookies(const std::vector<BrowserCookie>& cookies, const std::string& address,
                      std::function<void(size_t)> done) override {
    // Copied, so the checks can still read the cookies after the caller's vector is gone.
    installed = cookies;
    installedFor = address;
    pendingInstall = std::move(done);
  }
  std::vector<std::string> requested;
  // Grows in step with requested, one entry per request; nullopt means that the caller asked for
  // no particular address to connect to.
  std::vector<std::optional<std::string>> connectTo;
  std::vector<BrowserCookie> installed;
  std::string installedFor;
  std::function<void(TokenAddressAnswer)> pendingRequest;
  // Empty until installCookies is called, so testing it as a bool tells whether the sign-in got as
  // far as installing.
  std::function<void(size_t installed)> pendingInstall;
};

// Keeps each completion instead of the last one, so that a callback run twice shows up as a size
// of 2.
struct Outcome {
  std::vector<PreparedBrowserURL> completions;
  std::vector<std::string> log;
};

TEST(AgentPrepareBrowserURL, AddressesWithoutATokenPassAtOnce) {
  ScriptedCookies cookies;
  Outcome outcome;
  ZavBrowserSignIn signIn(&cookies, [&](const std::string& line) { outcome.log.push_back(line); });
  for (const char* url : {"https://example.com/", "http://127.0.0.1:3000/?token=", "http://127.0.0.1:3000/?TOKEN=x",
                          "http://127.0.0.1:3000/?token"}) {
    // The outcome is shared by all the addresses; without this the second one would find two
    // completions.
    outcome.completions.clear();
    signIn.prepareZAVBrowserURL(url, [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
    // Completion has to happen inside the call, as nothing here runs an event loop. The assertion
    // also guards the [0] below against an empty vector.
    ASSERT_EQ(outcome.completions.size(), 1u) << url;
    EXPECT_EQ(outcome.completions[0].url, url);  // the empty token item stays
    EXPECT_FALSE(outcome.completions[0].error);
  }
  EXPECT_TRUE(cookies.requested.empty());
  EXPECT_TRUE(outcome.log.empty());
}

TEST(AgentPrepareBrowserURL, CookiesInstalledBeforeTheCleanAddressAndNoTokenLogged) {
  ScriptedCookies cookies;
  Outcome outcome;
  ZavBrowserSignIn signIn(&cookies, [&](const std::string& line) { outcome.log.push_back(line); });
  const std::string url = "http://127.0.0.1:4321/chat?token=s3cr3t-t0k&x=1#top";
  signIn.prepareZAVBrowserURL(url, [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
  EXPECT_EQ(cookies.requested, std::vector<std::string>{url});  // the full address, token included
  // Calling an empty std::function throws, so the test stops here if no request was made.
  ASSERT_TRUE(cookies.pendingRequest);
  EXPECT_TRUE(outcome.completions.empty());

  BrowserCookie a{"zav_session", "v", "127.0.0.1", "/", std::nullopt, false, true, "Lax"};
  BrowserCookie b{"zav_csrf", "w", "127.0.0.1", "/", 2000000000LL, false, false, "Lax"};
  // Releasing the answer judges it and goes on to installCookies within this call, so the recorded
  // cookies can be read on the next line.
  cookies.pendingRequest({std::nullopt, 302, {a, b}});
  ASSERT_EQ(cookies.installed.size(), 2u);
  EXPECT_EQ(cookies.installed[0].domain, "127.0.0.1") << "an address is requested as written";
  EXPECT_EQ(cookies.installedFor, "http://127.0.0.1:4321/chat?x=1#top");
  // The host is already a literal address, so there is no name to resolve and nothing to pin.
  EXPECT_EQ(cookies.connectTo, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(outcome.completions.empty()) << "completes only after the store has taken every cookie";
  // The argument is the number of cookies stored; a count above zero lets the sign-in complete
  // with the clean address.
  cookies.pendingInstall(2);
  ASSERT_EQ(outcome.completions.size(), 1u);
  EXPECT_EQ(outcome.completions[0].url, "http://127.0.0.1:4321/chat?x=1#top");
  // Comparing the whole log shows that it names just host, port and count: neither the token nor
  // the path and query appear in it.
  EXPECT_EQ(outcome.log,
            (std::vector<std::string>{"[ZAV] token exchange start host=127.0.0.1 port=4321",
                                      "[ZAV] token exchange cookies=2", "[ZAV] cookies installed; opening clean URL"}));
  cookies.pendingRequest({std::nullopt, 302, {a}});  // a late second answer changes nothing
  EXPECT_EQ(outcome.completions.size(), 1u);
}

// Cookies that the store did not take, or would not send to the clean address, sign nothing in:
// the answer counts as one without cookies.
TEST(AgentPrepareBrowserURL, NoCookieInstalledIsTheNoCookieError) {
  ScriptedCookies cookies;
  Outcome outcome;
  ZavBrowserSignIn signIn(&cookies, [&](const std::string& line) { outcome.log.push_back(line); });
  signIn.prepareZAVBrowserURL("http://127.0.0.1:4321/?token=t",
                              [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
  // The value is not valid UTF-8, but the scripted service does not look at it; the 0 passed to
  // pendingInstall below is what stands for the refusal.
  BrowserCookie unusable{"zav_session", "\xff\xfe", "127.0.0.1", "/", std::nullopt, false, true, "Lax"};
  cookies.pendingRequest({std::nullopt, 302, {unusable}});
  // Judging counts the cookie as received, so installation is still tried; the refusal becomes
  // known only through the count that comes back.
  ASSERT_TRUE(cookies.pendingInstall);
  cookies.pendingInstall(0);
  ASSERT_EQ(outcome.completions.size(), 1u);
  EXPECT_FALSE(outcome.completions[0].url);
  // The status of the earlier answer is kept through the installation, so the message can still
  // name 302.
  EXPECT_EQ(outcome.completions[0].error, "ZAV token 未返回认证 Cookie（HTTP 302）");
  EXPECT_EQ(outcome.log, (std::vector<std::string>{
                             "[ZAV] token exchange start host=127.0.0.1 port=4321", "[ZAV] token exchange cookies=1",
                             "[ZAV] token exchange failed: ZAV token 未返回认证 Cookie（HTTP 302）"}));
}

TEST(AgentPrepareBrowserURL, FailuresAreLoggedAndPassedOn) {
  struct Case {
    TokenAddressAnswer answer;
    std::string error;
  };
  // One row for each way an answer can fail: a status without cookies, a transport error, and no
  // response at all.
  const Case cases[] = {
      {{std::nullopt, 401, {}}, "ZAV token 未返回认证 Cookie（HTTP 401）"},
      {{"Could not connect to 127.0.0.1: Connection refused", std::nullopt, {}},
       "Could not connect to 127.0.0.1: Connection refused"},
      {{}, "ZAV token 交换没有返回 HTTP 响应"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, because the log and the completions are compared whole.
    ScriptedCookies cookies;
    Outcome outcome;
    ZavBrowserSignIn signIn(&cookies, [&](const std::string& line) { outcome.log.push_back(line); });
    // No event loop is passed here, and the request for "localhost" is made before the call
    // returns, so the answer can be released at once. An address without a port is logged as
    // port=0.
    signIn.prepareZAVBrowserURL("http://localhost/?token=abc",
                                [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
    cookies.pendingRequest(c.answer);
    ASSERT_EQ(outcome.completions.size(), 1u);
    EXPECT_EQ(outcome.completions[0].error, c.error);
    EXPECT_FALSE(outcome.completions[0].url);
    EXPECT_EQ(outcome.log, (std::vector<std::string>{"[ZAV] token exchange start host=localhost port=0",
                                                     "[ZAV] token exchange failed: " + c.error}));
    // A failed answer ends the sign-in before the installation step.
    EXPECT_FALSE(cookies.pendingInstall);
  }
  // Without a backend that can sign in, the exchange gets no response.
  Outcome outcome;
  // With a null service the sign-in completes within the call, with the same error as an empty
  // answer.
  ZavBrowserSignIn none(nullptr, [&](const std::string& line) { outcome.log.push_back(line); });
  none.prepareZAVBrowserURL("http://[::1]:9/?token=abc",
                            [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
  ASSERT_EQ(outcome.completions.size(), 1u);
  EXPECT_EQ(outcome.completions[0].error, "ZAV token 交换没有返回 HTTP 响应");
  // The log shows an IPv6 host without the brackets it has in the address.
  EXPECT_EQ(outcome.log[0], "[ZAV] token exchange start host=::1 port=9");
}

// Every spelling that the resolver sends to loopback ("LOCALHOST", "localhost.", any name under
// "localhost") leads to both 127.0.0.1 and ::1, as "localhost" does: with listeners on both, the
// token could reach another program than the service, so nothing is requested.
TEST(AgentPrepareBrowserURL, EverySpellingOfLocalhostIsCheckedOnBothFamilies) {
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  // Declared before the sign-in objects that hold a pointer to it, so it is destroyed after them.
  GlibEventLoop loop;
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "LocalHost", "sub.localhost", "a.b.LOCALHOST."}) {
    // One number has to be free on both families, since the address carries a single port that
    // both listeners share.
    int port = testing::freeLoopbackPortPair();
    testing::LoopbackListener v4(port), v6(port, true);
    ASSERT_TRUE(v4.ok() && v6.ok()) << port;
    ScriptedCookies cookies;
    Outcome outcome;
    ZavBrowserSignIn signIn(
        &cookies, [&](const std::string& line) { outcome.log.push_back(line); }, &loop);
    signIn.prepareZAVBrowserURL(std::string("http://") + host + ":" + std::to_string(port) + "/?token=t",
                                [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
    // The check of a name finishes on the event loop, so the loop is spun. Waiting for a request
    // as well ends the wait early if one is wrongly made, and the next line then reports it.
    ASSERT_TRUE(testing::spinUntil([&] { return !outcome.completions.empty() || !cookies.requested.empty(); }, 30.0))
        << host;
    EXPECT_TRUE(cookies.requested.empty()) << host << ": the token was requested";
    ASSERT_EQ(outcome.completions.size(), 1u) << host;
    EXPECT_EQ(outcome.completions[0].error, std::string(ZavBrowserSignIn::kAmbiguousLocalhostError)) << host;
  }
}

// A name that leads to loopback is resolved once, before the request: the token request connects
// to the one loopback address that answered, the cookies are for that address, and the browser is
// sent there; nothing is requested when no loopback address answers.
TEST(AgentPrepareBrowserURL, NameIsPinnedToTheAddressThatAnswered) {
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  struct Case {
    const char* host;
    // Which families have a listener on the port during the row.
    bool v4, v6;
    std::optional<std::string> pinned;  // none: nothing may be requested
  };
  const Case cases[] = {
      {"localhost", true, false, "127.0.0.1"},
      {"LocalHost.", false, true, "::1"},
      {"sub.localhost", false, false, std::nullopt},
  };
  GlibEventLoop loop;
  for (const auto& c : cases) {
    int port = testing::freeLoopbackPortPair();
    // Optional, so that a family without a listener stays closed; both are released at the end of
    // each pass, before the next row.
    std::optional<testing::LoopbackListener> v4, v6;
    if (c.v4) {
      ASSERT_TRUE(v4.emplace(port).ok());
    }
    if (c.v6) {
      ASSERT_TRUE(v6.emplace(port, true).ok());
    }
    ScriptedCookies cookies;
    Outcome outcome;
    ZavBrowserSignIn signIn(
        &cookies, [&](const std::string& line) { outcome.log.push_back(line); }, &loop);
    std::string p = std::to_string(port);
    signIn.prepareZAVBrowserURL(std::string("http://") + c.host + ":" + p + "/chat?token=t&x=1#top",
                                [&](const PreparedBrowserURL& r) { outcome.completions.push_back(r); });
    ASSERT_TRUE(testing::spinUntil([&] { return !outcome.completions.empty() || cookies.pendingRequest; }, 30.0))
        << c.host;
    // With no listener on either family the sign-in ends in an error and leaves no callback to
    // release, so the rest of the pass is skipped.
    if (!c.pinned) {
      EXPECT_TRUE(cookies.requested.empty()) << c.host;
      ASSERT_EQ(outcome.completions.size(), 1u);
      EXPECT_EQ(outcome.completions[0].error, std::string(ZavBrowserSignIn::kNoLoopbackServiceError));
      continue;
    }
    ASSERT_EQ(cookies.connectTo.size(), 1u) << c.host;
    EXPECT_EQ(cookies.connectTo[0], c.pinned) << c.host;
    EXPECT_EQ(cookies.requested[0], std::string("http://") + c.host + ":" + p + "/chat?token=t&x=1#top")
        << "the request keeps its address (and so its Host header)";
    // The cookie arrives under the name that was requested. Its domain must be rewritten on the
    // way to the store: in the second row "LocalHost." becomes "::1".
    BrowserCookie session{"zav_session", "v", c.host, "/", std::nullopt, false, true, "Lax"};
    cookies.pendingRequest({std::nullopt, 302, {session}});
    std::string shown = *c.pinned == "::1" ? "[::1]" : *c.pinned;
    std::string opened = std::string("http://").append(shown).append(":").append(p).append("/chat?x=1#top");
    ASSERT_EQ(cookies.installed.size(), 1u);
    EXPECT_EQ(cookies.installed[0].domain, *c.pinned) << "the cookies are for the address the browser opens";
    EXPECT_EQ(cookies.installedFor, opened);
    cookies.pendingInstall(1);
    ASSERT_EQ(outcome.completions.size(), 1u);
    // If no address came back, the message shows the error text that came instead.
    EXPECT_EQ(outcome.completions[0].url, opened) << outcome.completions[0].error.value_or("");
  }
}

}  // namespace
}  // namespace zq
