/*
 * Checks how the desktop actions answer a page's requests to open or reveal a path, to ask about
 * screen capture and to fetch text. A test passes an id and parameters to an action, the action
 * calls one of the fakes here, and the test compares the collected reply and what the fake
 * recorded. Workspace and screen fakes answer at once, while the fetcher answers from another
 * thread, so replies are always awaited by id. Bad parameters must be answered with an error
 * before a fake is reached.
 */
#include "capabilities/desktop/desktop_actions.h"
#include "platform/url_fetcher.h"
#include "platform/workspace.h"
#include "reply_collector.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq {
namespace {

using testing::ReplyCollector;
using testing::ScopedEnv;
using testing::TempDir;

// Puts the three kinds of call into one list with a prefix, so a test sees which route was taken
// as well as the argument. It never touches a file, so missing paths work like existing ones.
class RecordingWorkspace : public Workspace {
 public:
  void openURI(const std::string& uri) override { calls.push_back("uri " + uri); }
  void openFile(const std::string& path) override { calls.push_back("file " + path); }
  void revealFile(const std::string& path) override { calls.push_back("reveal " + path); }
  std::vector<std::string> calls;
};

// Gives the same answer to the check and to the request, so differences between the two replies
// come from the actions.
class FixedScreenCapture : public ScreenCaptureAccess {
 public:
  bool preflight() override { return granted; }
  bool request() override { return granted; }
  bool granted = false;
};

// Records each request and answers it from another thread with the scripted response.
class ScriptedFetcher : public UrlFetcher {
 public:
  struct Request {
    std::string url, userAgent;
    double timeout;
  };
  void fetch(const std::string& url, double timeoutSeconds, const std::string& userAgent,
             std::function<void(FetchResponse)> done) override {
    // Recorded on the calling thread before the other one starts, so a test can read the list
    // without a lock.
    requests.push_back({url, userAgent, timeoutSeconds});
    // The thread owns its copies of the callback and the response. A test can therefore script the
    // next response while this detached thread is still finishing.
    std::thread([done = std::move(done), response = response] { done(response); }).detach();
  }
  std::vector<Request> requests;
  FetchResponse response;
};

class DesktopActionsTest : public ::testing::Test {
 protected:
  // The fakes are declared above actions_, so they exist before it is built and outlive it.
  DesktopActionsTest() : actions_({page_.replies, workspace_, screen_, fetcher_}) {}

  // Runs an action under a fresh id and waits for that id's reply. A missing reply turns into an
  // empty one, which then fails the caller's comparison.
  template <typename Action>
  ReplyCollector::Reply call(Action action) {
    std::string id = "d" + std::to_string(++counter_);
    action(id);
    return page_.await(id).value_or(ReplyCollector::Reply{});
  }
  ReplyCollector::Reply open(const Json& params) {
    return call([&](const std::string& id) { actions_.openFile(id, params); });
  }
  ReplyCollector::Reply reveal(const Json& params) {
    return call([&](const std::string& id) { actions_.revealInFileManager(id, params); });
  }
  ReplyCollector::Reply fetch(const Json& params) {
    return call([&](const std::string& id) { actions_.fetchText(id, params); });
  }

  ReplyCollector page_;
  RecordingWorkspace workspace_;
  FixedScreenCapture screen_;
  ScriptedFetcher fetcher_;
  DesktopActions actions_;
  int counter_ = 0;
};

TEST_F(DesktopActionsTest, OpenTellsAddressesFromPaths) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  struct Case {
    Json path;
    std::string opened;  // "" when nothing is opened
    std::string error;   // "" for {"success": true}
  };
  // Text that begins with lower-case http is taken for an address and must then parse, so
  // "httpfoo" is refused and not tried as a file name. Other text is a path, where ~ is replaced
  // by the HOME set above and a relative path stays as it is.
  const Case cases[] = {
      {"https://example.com/a?b=1", "uri https://example.com/a?b=1", ""},
      {"http://127.0.0.1:8080/", "uri http://127.0.0.1:8080/", ""},
      {"~/Documents/a.pdf", "file " + home.path() + "/Documents/a.pdf", ""},
      {"HTTP://EXAMPLE.COM", "file HTTP://EXAMPLE.COM", ""},  // only lower-case "http" is an address
      {"notes/rel.txt", "file notes/rel.txt", ""},
      {"http://[::1", "", "URL 无效"},
      {"httpfoo", "", "URL 无效"},
      {5, "", "缺少path"},
      {nullptr, "", "缺少path"},
  };
  for (const auto& c : cases) {
    workspace_.calls.clear();
    // A null in the table means that the key is left out altogether, which gets the same error as
    // a value that isn't text.
    auto reply = open(c.path.is_null() ? Json::object() : Json{{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_EQ(reply.data, (Json{{"success", true}})) << c.path;
    } else {
      EXPECT_EQ(reply.error, c.error) << c.path;
    }
    EXPECT_EQ(workspace_.calls, c.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.opened})
        << c.path;
  }
}

// Success means that the request was passed on, not that the file exists: /no/such/file succeeds
// too. The refused call leaves no entry in the list.
TEST_F(DesktopActionsTest, RevealAndScreenCapture) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  EXPECT_EQ(reveal({{"path", "~/Downloads"}}).data, (Json{{"success", true}}));
  EXPECT_EQ(reveal({{"path", "/no/such/file"}}).data, (Json{{"success", true}}));
  EXPECT_EQ(reveal({{"path", true}}).error, "缺少path");
  EXPECT_EQ(workspace_.calls,
            (std::vector<std::string>{"reveal " + home.path() + "/Downloads", "reveal /no/such/file"}));

  // Only ok follows the permission. restartRequired is false for the check and true for the
  // request, whether access is granted or not.
  for (bool granted : {false, true}) {
    screen_.granted = granted;
    EXPECT_EQ(call([&](const std::string& id) { actions_.screenPerm(id); }).data,
              (Json{{"ok", granted}, {"restartRequired", false}}));
    EXPECT_EQ(call([&](const std::string& id) { actions_.screenRequest(id); }).data,
              (Json{{"ok", granted}, {"restartRequired", true}}));
  }
}

// Numbers are divided by 1000 and then held between 1 and 15: 500 gives 0.5 and so 1, 2500 stays
// 2.5, and 60000 gives 60 and so 15. A value that isn't a number, even "2000" or true, gives the
// default 15.
TEST(DesktopFetchTimeout, MillisecondsBecomeSecondsWithinOneToFifteen) {
  const std::pair<Json, double> cases[] = {{Json::object(), 15},
                                           {{{"timeoutMs", 500}}, 1},
                                           {{{"timeoutMs", 60000}}, 15},
                                           {{{"timeoutMs", "2000"}}, 15},
                                           {{{"timeoutMs", 2500}}, 2.5},
                                           {{{"timeoutMs", 4000.0}}, 4},
                                           {{{"timeoutMs", 0}}, 1},
                                           {{{"timeoutMs", -3000}}, 1},
                                           {{{"timeoutMs", 1e12}}, 15},
                                           {{{"timeoutMs", true}}, 15},
                                           {nullptr, 15}};
  for (const auto& [params, seconds] : cases) EXPECT_EQ(DesktopActions::fetchTimeoutSeconds(params), seconds) << params;
}

// An HTTP error status is still a successful fetch, with the body and status passed on for the
// page to judge. Errors are left for failed transport, whose message goes through unchanged, and
// for bodies that aren't valid UTF-8, including one cut inside a three-byte character.
TEST_F(DesktopActionsTest, FetchRepliesTheBodyAsText) {
  struct Case {
    const char* label;
    FetchResponse response;
    Json data;
    std::string error;
  };
  const Case cases[] = {
      {"ok", {std::nullopt, 200, "héllo 世界"}, {{"text", "héllo 世界"}, {"status", 200}}, ""},
      {"500 with html", {std::nullopt, 500, "<h1>oops</h1>"}, {{"text", "<h1>oops</h1>"}, {"status", 500}}, ""},
      {"empty body", {std::nullopt, 204, ""}, {{"text", ""}, {"status", 204}}, ""},
      {"file, no status", {std::nullopt, 0, "local"}, {{"text", "local"}, {"status", 0}}, ""},
      {"not utf-8", {std::nullopt, 200, std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10)}, nullptr, "解码失败"},
      {"cut utf-8", {std::nullopt, 200, "ab\xE4\xB8"}, nullptr, "解码失败"},
      {"transport",
       {std::string("Could not connect: Connection refused"), 0, ""},
       nullptr,
       "Could not connect: Connection refused"},
  };
  for (const auto& c : cases) {
    fetcher_.response = c.response;
    auto reply = fetch({{"url", "http://127.0.0.1:9/x"}, {"timeoutMs", 500}});
    if (c.error.empty()) {
      EXPECT_EQ(reply.data, c.data) << c.label;
      EXPECT_FALSE(reply.error) << c.label;
    } else {
      EXPECT_EQ(reply.error, c.error) << c.label;
      EXPECT_TRUE(reply.data.is_null()) << c.label;
    }
  }
  ASSERT_FALSE(fetcher_.requests.empty());
  EXPECT_EQ(fetcher_.requests[0].url, "http://127.0.0.1:9/x");
  EXPECT_EQ(fetcher_.requests[0].userAgent, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15");
  // The 500 ms sent above arrive as 1, so the limits are applied on the way to the fetcher too.
  EXPECT_EQ(fetcher_.requests[0].timeout, 1);
}

TEST_F(DesktopActionsTest, FetchWithoutAnAddress) {
  for (const Json& params : {Json::object(), Json{{"url", 3}}, Json{{"url", ""}}, Json{{"url", "not a url"}},
                             Json{{"url", "http://[::1"}}, Json{{"url", "http://%zz/"}}}) {
    EXPECT_EQ(fetch(params).error, "URL 无效") << params;
  }
  // The refusals come from the action itself. A request that reached the fetcher would have been
  // recorded, even if it failed later.
  EXPECT_TRUE(fetcher_.requests.empty());
}

}  // namespace
}  // namespace zq
