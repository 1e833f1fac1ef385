/*
 * Pins down the script text that carries native replies to a page, and when that text reaches the
 * web view. The first tests call the static script builders directly and compare strings, for both
 * the legacy form with quoted arguments and the namespaced form with one JSON object. The fixture
 * tests send replies through a real event loop into a recording web view and read back the scripts
 * and log lines. Replies sent on the test's own thread are recorded at once, while those from a
 * worker thread need the loop to run first.
 */
#include "bridge/reply_channels.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace zq {
namespace {

using testing::parseNamespacedReply;
using testing::RecordingWebView;
using testing::spinUntil;

// Member order matters: replies is built from the loop and from lambdas that read current and
// logLines, so it comes last and is destroyed first.
class ReplyChannelsTest : public ::testing::Test {
 protected:
  GlibEventLoop loop;
  RecordingWebView view;
  // Read through a lambda, so a test can set it to null after replies has been constructed.
  WebView* current = &view;
  std::vector<std::string> logLines;
  ReplyChannels replies{loop, [this] { return current; },
                        [this](const std::string& line) { logLines.push_back(line); }};

  // Takes the scripts out of the view and may return more than count, or fewer if the wait fails,
  // since EXPECT does not stop the test. Callers therefore assert the exact size before indexing.
  std::vector<std::string> waitForScripts(size_t count) {
    EXPECT_TRUE(spinUntil([&] { return view.scriptCount() >= count; }));
    return view.takeScripts();
  }
};

TEST(ReplyScripts, LegacyEscapingKeepsTheScriptValid) {
  struct Case {
    const char* label;
    std::string data;
    std::string error;
    bool success;
    std::string script;
  };
  // Backslashes have to be escaped before quotes are. The two characters \' become the four \\\'
  // and the page reads the original two back; with the order reversed, the backslash added for the
  // quote would itself be doubled and the quote would end the string early.
  const Case cases[] = {
      {"single quote", "it's", "", true,
       "if(window._bridgeCallback)window._bridgeCallback('readFile',true,'it\\'s','')"},
      {"backslash then n stays two characters", "a\\nb", "", true,
       "if(window._bridgeCallback)window._bridgeCallback('readFile',true,'a\\\\nb','')"},
      {"trailing line feed and carriage return", "", "boom\r\n", false,
       "if(window._bridgeCallback)window._bridgeCallback('readFile',false,'','boom\\r\\n')"},
      {"backslash before quote escapes both", "\\'", "", true,
       "if(window._bridgeCallback)window._bridgeCallback('readFile',true,'\\\\\\'','')"},
      {"other characters untouched", "\"<tab>\t中文\"", "", true,
       "if(window._bridgeCallback)window._bridgeCallback('readFile',true,'\"<tab>\t中文\"','')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyChannels::legacyScript("readFile", c.success, c.data, c.error), c.script) << c.label;
  }
}

TEST(ReplyScripts, NamespacedObjectHoldsOnlyWhatWasGiven) {
  EXPECT_EQ(ReplyChannels::namespacedScript("r1", std::nullopt, std::nullopt),
            "window.__nativeBridgeCallback({\"id\":\"r1\"})");
  EXPECT_EQ(ReplyChannels::namespacedScript("r2", Json("hello"), std::nullopt),
            "window.__nativeBridgeCallback({\"data\":\"hello\",\"id\":\"r2\"})");
  // A data value of false still counts as given; only nullopt leaves the key out.
  auto both = parseNamespacedReply(*ReplyChannels::namespacedScript("r3", Json(false), std::string("no")));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (Json{{"id", "r3"}, {"data", false}, {"error", "no"}}));
  // Non-finite numbers have no JSON form: no script at all, also when nested.
  EXPECT_FALSE(ReplyChannels::namespacedScript("r4", Json(std::nan("")), std::nullopt));
  EXPECT_FALSE(ReplyChannels::namespacedScript(
      "r5", Json{{"list", Json::array({1, std::numeric_limits<double>::infinity()})}}, std::nullopt));
}

TEST(ReplyScripts, NamespacedScriptIsTheDumpOfTheWholeReplyObject) {
  // The script is written member by member; it must stay byte for byte the object's own dump.
  struct Case {
    std::string id;
    std::optional<Json> data;
    std::optional<std::string> error;
  };
  // The length 19 is spelled out because the string holds a NUL: seven single bytes, nine for the
  // closing tag and three for U+2028. Without it the text would end after the first letter. The
  // last case separates a JSON null, which is written as data, from absent data.
  const Case cases[] = {
      {"r1", Json{{"scheme", "dark"}}, std::nullopt},
      {"r2", std::nullopt, std::string("不支持: x.y")},
      {"r3", Json{{"content", std::string("a\0\"\\\n\t\x01</script>\u2028", 19)}, {"size", 3}}, std::string("")},
      {"bad \xff id", Json::array({1.5, -0.0, nullptr, true, "\xfe"}), std::string("err \xc3")},
      {"", Json::object(), std::nullopt},
      {"n", Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    Json reply = Json::object();
    reply["id"] = c.id;
    if (c.data) reply["data"] = *c.data;
    if (c.error) reply["error"] = *c.error;
    auto whole = toCompactJson(reply);
    ASSERT_TRUE(whole) << c.id;
    EXPECT_EQ(ReplyChannels::namespacedScript(c.id, c.data, c.error), "window.__nativeBridgeCallback(" + *whole + ")")
        << c.id;
  }
}

TEST_F(ReplyChannelsTest, MainThreadReplyLeavesAtOnceOthersThroughTheLoop) {
  replies.cb("main", Json(1));
  replies.callbackToJS("appVersion", true, "1");
  EXPECT_EQ(view.scriptCount(), 2u);  // no pass through the loop
  std::thread worker([this] { replies.cb("worker", Json(2)); });
  // Joining first makes the next check meaningful: the worker's call has returned, yet the loop
  // has not run, so the count is still 2.
  worker.join();
  EXPECT_EQ(view.scriptCount(), 2u);  // evaluated only on the main thread
  auto scripts = waitForScripts(3);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(parseNamespacedReply(scripts[2])->at("id"), "worker");
}

TEST_F(ReplyChannelsTest, RepliesAreEvaluatedOnTheMainLoopInOrder) {
  replies.cb("a", Json{{"n", 1}});
  replies.callbackToJS("appVersion", true, "1.0.0");
  std::thread worker([this] {
    for (int i = 0; i < 20; ++i) replies.cb("w" + std::to_string(i), Json(i));
  });
  worker.join();
  // Two replies from this thread plus twenty from the worker; worker reply i is expected at index
  // 2 + i.
  auto scripts = waitForScripts(22);
  ASSERT_EQ(scripts.size(), 22u);
  EXPECT_EQ(scripts[0], "window.__nativeBridgeCallback({\"data\":{\"n\":1},\"id\":\"a\"})");
  EXPECT_EQ(scripts[1], "if(window._bridgeCallback)window._bridgeCallback('appVersion',true,'1.0.0','')");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(parseNamespacedReply(scripts[2 + i])->at("id"), "w" + std::to_string(i));
}

TEST_F(ReplyChannelsTest, UnserialisableReplyIsDroppedAndTheHostGoesOn) {
  // Sent first, so a script made from it would show up beside the good one and break the exact
  // count of 1. The drop leaves no log line either.
  replies.cb("bad", Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  replies.nativeBridgeCallback("good", std::nullopt, std::string("不支持: x"));
  auto scripts = waitForScripts(1);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(*parseNamespacedReply(scripts[0]), (Json{{"id", "good"}, {"error", "不支持: x"}}));
  EXPECT_TRUE(logLines.empty());
}

TEST_F(ReplyChannelsTest, NulInsideDataTravelsInBothForms) {
  // The explicit length 3 keeps the NUL and the letter after it.
  const std::string withNul("a\0b", 3);
  replies.cb("n", Json(withNul));
  replies.callbackToJS("readFile", true, withNul);
  auto scripts = waitForScripts(2);
  ASSERT_EQ(scripts.size(), 2u);
  // JSON writes the NUL as a six-character escape, so this form has no raw NUL.
  EXPECT_NE(scripts[0].find("\"a\\u0000b\""), std::string::npos);
  EXPECT_EQ(parseNamespacedReply(scripts[0])->at("data"), withNul);
  // The legacy script carries the NUL itself; the web view is given the script's full length.
  const std::string expected = "if(window._bridgeCallback)window._bridgeCallback('readFile',true,'" + withNul + "','')";
  EXPECT_EQ(scripts[1], expected);
  EXPECT_EQ(scripts[1].size(), expected.size());
}

TEST_F(ReplyChannelsTest, InvalidUtf8IsReplacedNotSent) {
  replies.callbackToJS("readFile", false, "", "bad \xff byte");
  replies.cb("u", Json("bad \xfe byte"));
  auto scripts = waitForScripts(2);
  ASSERT_EQ(scripts.size(), 2u);
  // Each invalid byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_NE(scripts[0].find("bad \xEF\xBF\xBD byte"), std::string::npos);
  EXPECT_EQ(parseNamespacedReply(scripts[1])->at("data"), "bad \xEF\xBF\xBD byte");
}

TEST_F(ReplyChannelsTest, FailedLegacyEvaluationIsLoggedOnceNamespacedIsNot) {
  view.nextResult.error = "ReferenceError: Can't find variable";
  replies.callbackToJS("listFiles", true, "[]");
  replies.cb("x", Json(1));
  waitForScripts(2);
  // The log gets its own wait, because a recorded script does not yet show that its result was
  // handled.
  ASSERT_TRUE(spinUntil([&] { return !logLines.empty(); }));
  EXPECT_EQ(logLines, std::vector<std::string>{"[Bridge] cb失败: ReferenceError: Can't find variable"});
}

TEST_F(ReplyChannelsTest, PageThrownErrorIsLoggedOnOneLine) {
  view.nextResult.error = "Error: x\n[FATAL] forged";  // the page's _bridgeCallback threw
  replies.callbackToJS("listFiles", true, "[]");
  waitForScripts(1);
  ASSERT_TRUE(spinUntil([&] { return !logLines.empty(); }));
  // The line feed is logged as a backslash and an n, so text from the page cannot begin a log line
  // of its own.
  EXPECT_EQ(logLines, std::vector<std::string>{"[Bridge] cb失败: Error: x\\n[FATAL] forged"});
}

TEST_F(ReplyChannelsTest, WithoutAWebViewNothingHappens) {
  current = nullptr;
  replies.cb("x", Json(1));
  replies.callbackToJS("appVersion", true, "1");
  bool ticked = false;
  // Posted after both replies, so once it has run, anything they had queued would have had its
  // turn. Checking without it could pass merely by being too early.
  loop.post([&] { ticked = true; });
  ASSERT_TRUE(spinUntil([&] { return ticked; }));
  EXPECT_EQ(view.scriptCount(), 0u);
  EXPECT_TRUE(logLines.empty());
}

}  // namespace
}  // namespace zq
