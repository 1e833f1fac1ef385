// The browser's pure pieces: address completion and parsing, the error page, the docking placement,
// the sign-in phrase and the order in which kept browsers go.
#include "browser/browser_placement.h"
#include "browser/error_page.h"
#include "browser/recently_used_keys.h"
#include "browser/sign_in_check.h"
#include "browser/web_address.h"

#include <gtest/gtest.h>

#include <functional>

namespace zq {
namespace {

TEST(BrowserAddress, NormalisationTable) {
  struct Case {
    const char* typed;
    const char* field;  // normalizedURL: the address field ("" = refused)
    const char* panel;  // browserPanelURL: the page's request ("" = refused)
  };
  const Case cases[] = {
      {"example.org", "https://example.org", "https://example.org"},
      {"  example.org/a?b=1 \n", "https://example.org/a?b=1", "https://example.org/a?b=1"},
      {"\u3000example.org\u00a0", "https://example.org", "https://example.org"},    // ideographic, no-break
      {"HTTPS://Example.ORG/x", "HTTPS://Example.ORG/x", "HTTPS://Example.ORG/x"},  // no second prefix
      {"Http://127.0.0.1:8123/?token=t", "Http://127.0.0.1:8123/?token=t", "Http://127.0.0.1:8123/?token=t"},
      {"http://[::1]:9/", "http://[::1]:9/", "http://[::1]:9/"},
      {"", "", "https://"},  // blank: the field refuses, the page's request meets the parse test
      {"   \t", "", "https://"},
      // Another scheme gets the prefix too; what results is judged as an address of its own.
      {"ftp://example.org", "https://ftp://example.org", "https://ftp://example.org"},     // host "ftp"
      {"javascript:alert(1)", "", ""},                                                     // "alert(1)" is no port
      {"mailto:a@b.example", "https://mailto:a@b.example", "https://mailto:a@b.example"},  // host "b.example"
      {"exa mple.org", "", ""},  // a space inside never parses
      {"https://a.example/<x>", "", ""},
  };
  for (const auto& c : cases) {
    auto field = normalizedURL(c.typed);
    EXPECT_EQ(field ? field->text : "", c.field) << "field: " << c.typed;
    auto panel = browserPanelURL(c.typed);
    EXPECT_EQ(panel ? panel->text : "", c.panel) << "panel: " << c.typed;
  }
}

TEST(BrowserAddress, PartsOfAnAddress) {
  auto a = WebAddress::parse("HTTP://Example.org:8080/a%20b/c?token=x#f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "http");
  EXPECT_EQ(a->host, "Example.org");
  EXPECT_EQ(a->path, "/a b/c");
  auto v6 = WebAddress::parse("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(hostOf("https://"), "");
  EXPECT_EQ(hostOf("about:blank"), "");
  EXPECT_EQ(WebAddress::parse("http://h")->path, "");
  EXPECT_FALSE(WebAddress::parse("no scheme here"));
  EXPECT_FALSE(WebAddress::parse("relative/path"));
}

TEST(BrowserErrorPage, ExactTextWithOnlyLessThanEscaped) {
  std::string page = browserErrorPage("http://a.example/?q=<b>&x=1", "Could not <connect> & \"fail\"");
  const std::string expected =
      "<html><head><meta charset=\"utf-8\"><style>\n"
      "body{margin:0;background:#0b0d14;color:#e5e7eb;font-family:-apple-system,BlinkMacSystemFont,sans-serif;"
      "display:flex;align-items:center;justify-content:center;height:100vh}\n"
      ".card{max-width:520px;padding:28px;border:1px solid rgba(255,255,255,.12);border-radius:18px;"
      "background:rgba(255,255,255,.04);text-align:center}\n"
      "h2{font-size:18px;margin:0 0 10px}p{font-size:12px;line-height:1.7;color:#9ca3af;word-break:break-all}\n"
      "button{margin-top:14px;padding:8px 16px;border:0;border-radius:9px;background:#6366f1;color:white;"
      "cursor:pointer}\n"
      "</style></head><body><div class=\"card\"><h2>这个页面没有加载成功</h2>\n"
      "<p>http://a.example/?q=&lt;b>&x=1</p>\n"
      "<p>Could not &lt;connect> & \"fail\"</p>\n"
      "<button onclick=\"location.reload()\">重新加载</button></div></body></html>";
  EXPECT_EQ(page, expected);
  EXPECT_EQ(page.back(), '>');  // no line feed after the last line
}

void expectFrame(const ScreenRect& actual, const ScreenRect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(BrowserPlacement, NumbersWithTheOriginAtTheBottomLeft) {
  // Beside a 1000 x 700 window on a 1440 x 875 visible area above a 25-point dock.
  expectFrame(dockedBrowserFrameBottomUp({0, 25, 1440, 875}, {100, 100, 1000, 700}), {484.4, 100, 633.6, 700});
  // A parent that fills the visible area: width raised to 480, and 12 above the visible bottom.
  expectFrame(dockedBrowserFrameBottomUp({0, 0, 1000, 800}, {0, 0, 1000, 800}), {508, 12, 480, 800});
  // A wide screen caps the width at 680.
  EXPECT_EQ(dockedBrowserFrameBottomUp({0, 0, 2560, 1400}, {100, 100, 1200, 800}).width, 680);
  // A parent pushed far down: the top stays 12 below the visible top.
  expectFrame(dockedBrowserFrameBottomUp({0, 0, 1440, 900}, {0, 500, 800, 600}), {184.4, 288, 633.6, 600});
}

TEST(BrowserPlacement, SameRuleOnScreensWhoseYGrowsDownward) {
  // The first case above seen on a 900-high screen with y downward: the dock is at the bottom
  // (visible 0..875), the parent's top at 900 - 100 - 700 = 100.
  expectFrame(dockedBrowserFrame({0, 0, 1440, 875}, {100, 100, 1000, 700}), {484.4, 100, 633.6, 700});
  // A parent that fills the visible area: 12 above the visible bottom means its top at 800-12-800.
  expectFrame(dockedBrowserFrame({0, 0, 1000, 800}, {0, 0, 1000, 800}), {508, -12, 480, 800});
  // A 24-pixel top panel: the visible area starts at 24, the browser never goes above 24 + 12 when
  // the parent's bottom would push it there.
  expectFrame(dockedBrowserFrame({0, 24, 1400, 876}, {0, 0, 900, 400}), {302, 36, 616, 400});
}

TEST(BrowserSignInCheck, PhraseHostsAndScript) {
  EXPECT_TRUE(showsSignInProblem("ZAV Web Authentication Required"));
  EXPECT_TRUE(showsSignInProblem("前文 zav WEB authentication REQUIRED. 后文"));
  EXPECT_FALSE(showsSignInProblem("ZAV Web Authentication"));
  EXPECT_FALSE(showsSignInProblem("zav web  authentication required"));
  EXPECT_FALSE(showsSignInProblem(""));
  // Every loopback host, also the numeric one that a sign-in opens in place of a name.
  for (const char* loopback :
       {"127.0.0.1", "localhost", "::1", "127.0.0.2", "LOCALHOST", "localhost.", "sub.localhost"}) {
    EXPECT_TRUE(isSignInCheckHost(loopback)) << loopback;
  }
  for (const char* other : {"", "example.com", "localhost.example.com", "10.0.0.1", "::2"}) {
    EXPECT_FALSE(isSignInCheckHost(other)) << other;
  }
  EXPECT_STREQ(kSignInCheckScript, "document.body ? String(document.body.innerText||'').slice(0,1200) : ''");
}

TEST(BrowserRecency, LeastRecentlyUsedBeyondTheKeptOnes) {
  RecentlyUsedKeys keys;
  for (const char* key : {"a", "b", "c", "d"}) keys.use(key);
  keys.use("a");  // from least to most recent: b c d a
  keys.use("e");
  keys.forget("e");
  keys.forget("missing");
  EXPECT_EQ(keys.size(), 4u);
  std::function<bool(const std::string&)> all = [](const std::string&) { return true; };
  std::function<bool(const std::string&)> cAndA = [](const std::string& k) { return k == "c" || k == "a"; };
  struct Case {
    size_t keep;
    const std::function<bool(const std::string&)>& counts;
    std::vector<std::string> beyond;
  };
  const Case cases[] = {
      {5, all, {}},
      {4, all, {}},
      {3, all, {"b"}},
      {1, all, {"b", "c", "d"}},
      {0, all, {"b", "c", "d", "a"}},
      {2, cAndA, {}},
      {1, cAndA, {"c"}},
      {0, cAndA, {"c", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys.beyond(c.keep, c.counts), c.beyond) << c.keep;
  }
}

}  // namespace
}  // namespace zq
