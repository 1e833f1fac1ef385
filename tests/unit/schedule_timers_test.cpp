/*
 * Drives repeating page schedules from request to trigger script: adding, replacing, listing and
 * removing them, refusing bad parameters, and firing. In the fixture tests a call on the timers
 * queues a reply on a real GLib loop, spinning the loop hands it to the recording view, and the
 * page recorder drains the view into replies and fires. The manual tests use a loop whose timers
 * and posted blocks the test runs by hand, so periods and turn order are checked without waiting.
 */
#include "capabilities/schedule/schedule_timers.h"
#include "bridge/reply_channels.h"
#include "manual_loop.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

namespace zq {
namespace {

const std::string kTriggerPrefix = "window.__onScheduleTrigger(";
const std::string kReplyPrefix = "window.__nativeBridgeCallback(";

// The task id a trigger script passes, read back by parsing the literal it embeds.
std::optional<std::string> triggeredId(const std::string& script) {
  if (script.rfind(kTriggerPrefix, 0) != 0 || script.back() != ')') return std::nullopt;
  // Keeps what lies between the prefix and the final parenthesis: for id `job` the script has 33
  // characters, and 33 - 27 - 1 leaves the 5 of `"job"`. Text after the literal would stay in the
  // slice and spoil the parse.
  auto literal = parseJson(script.substr(kTriggerPrefix.size(), script.size() - kTriggerPrefix.size() - 1));
  if (!literal || !literal->is_string()) return std::nullopt;
  return literal->get<std::string>();
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Sorts what the web view evaluated into namespaced replies (by request id) and trigger calls.
class PageRecorder {
 public:
  explicit PageRecorder(testing::RecordingWebView& view) : view_(view) {}

  // Takes the scripts out of the view, so each is sorted once. A failed ASSERT leaves only this
  // function, and the caller carries on with what was recorded so far.
  void collect() {
    for (const auto& script : view_.takeScripts()) {
      if (script.rfind(kReplyPrefix, 0) == 0) {
        auto reply = parseJson(script.substr(kReplyPrefix.size(), script.size() - kReplyPrefix.size() - 1));
        ASSERT_TRUE(reply) << script;
        replies[(*reply)["id"].get<std::string>()] = *reply;
      } else {
        auto id = triggeredId(script);
        ASSERT_TRUE(id) << script;
        // The time is that of the collection, so it may be later than the tick but not earlier;
        // the tests therefore check fire times only from below.
        fires.push_back({*id, now()});
      }
    }
  }

  size_t firesOf(const std::string& taskId) const {
    size_t count = 0;
    for (const auto& fire : fires) count += fire.taskId == taskId;
    return count;
  }

  struct Fire {
    std::string taskId;
    double at;
  };
  std::map<std::string, Json> replies;
  std::vector<Fire> fires;

 private:
  testing::RecordingWebView& view_;
};

// Members are destroyed in reverse order, so the timers go before the reply channels, view pointer
// and loop they use.
class ScheduleTimersTest : public ::testing::Test {
 protected:
  // The reply to request `id`, after letting the main loop deliver it.
  Json reply(const std::string& id) {
    // Stored replies stay in the map, so a request id used before returns its old reply at once;
    // tests use fresh ids or clear the map.
    bool arrived = testing::spinUntil(
        [&] {
          page.collect();
          return page.replies.count(id) > 0;
        },
        5);
    EXPECT_TRUE(arrived) << id;
    return arrived ? page.replies[id] : Json();
  }

  // Spins the main loop for `seconds`, recording fires as they happen.
  void runFor(double seconds) {
    testing::spinUntil(
        [&] {
          page.collect();
          return false;
        },
        seconds);
  }

  Json add(const std::string& request, const Json& params) {
    timers.addSchedule(request, params);
    return reply(request);
  }

  GlibEventLoop loop;
  testing::RecordingWebView view;
  // Read anew at each lookup by the replies and the timers alike, so setting it to null takes the
  // view from both.
  WebView* currentView = &view;
  ReplyChannels replies{loop, [this] { return currentView; }, {}};
  int timerViewAsks = 0;  // fires so far, each asks for the web view
  ScheduleTimers timers{loop, replies, [this] {
                          ++timerViewAsks;
                          return currentView;
                        }};
  PageRecorder page{view};
};

TEST(ScheduleTriggerScript, CarriesTheExactIdAsOneStringLiteral) {
  const std::string ids[] = {"daily",
                             "it's",
                             "a\\b",
                             "\\'",
                             "line\nfeed",
                             "cr\rlf",
                             "sep\u2028para\u2029end",
                             "\"quoted\"",
                             "</script><script>",
                             "",
                             "中文 ✅",
                             "x)\n;alert(1);//"};
  for (const auto& id : ids) {
    std::string script = ScheduleTimers::triggerScript(id);
    EXPECT_EQ(triggeredId(script), id) << script;
    // The script stays on one line and holds no raw separator that could end the literal.
    EXPECT_EQ(script.find('\n'), std::string::npos) << script;
    EXPECT_EQ(script.find('\r'), std::string::npos) << script;
    // JSON permits these two separators raw inside strings, but JavaScript before ES2019 ended a
    // line there, so plain JSON output would not do.
    EXPECT_EQ(script.find("\u2028"), std::string::npos) << script;
    EXPECT_EQ(script.find("\u2029"), std::string::npos) << script;
  }
  EXPECT_EQ(ScheduleTimers::triggerScript("sep\u2028"), "window.__onScheduleTrigger(\"sep\\u2028\")");
}

TEST_F(ScheduleTimersTest, FiresAboutEverySecondWithTheExactIds) {
  const std::vector<std::string> ids = {"it's", "back\\slash", "line\nfeed", "sep\u2028arator"};
  // Taken before the first add, so the measured times include any delay between adds and the lower
  // bounds below still hold.
  double start = now();
  for (size_t i = 0; i < ids.size(); ++i) {
    Json data = add("r" + std::to_string(i), {{"taskId", ids[i]}, {"interval", 1}})["data"];
    EXPECT_EQ(data, (Json{{"success", true}, {"taskId", ids[i]}, {"interval", 1}}));
  }

  // The comma operator sends the request before waiting for its reply.
  Json listed = (timers.listSchedules("list"), reply("list"))["data"];
  EXPECT_EQ(listed["count"], 4);
  std::set<std::string> listedIds;
  for (const auto& task : listed["tasks"]) {
    EXPECT_EQ(task.size(), 2u);
    EXPECT_EQ(task["active"], true);
    listedIds.insert(task["taskId"].get<std::string>());
  }
  EXPECT_EQ(listedIds, std::set<std::string>(ids.begin(), ids.end()));

  ASSERT_TRUE(testing::spinUntil(
      [&] {
        page.collect();
        for (const auto& id : ids) {
          if (page.firesOf(id) < 2) return false;
        }
        return true;
      },
      30))
      << "not every task fired twice";
  // A task's n-th fire comes no sooner than n periods after the add (it is seen a little later).
  std::map<std::string, int> seen;
  for (const auto& fire : page.fires) {
    int n = ++seen[fire.taskId];
    // The 5% slack lets a third fire pass from 2.85 seconds on.
    EXPECT_GE(fire.at - start, 0.95 * n) << fire.taskId << " fire " << n;
  }
}

TEST_F(ScheduleTimersTest, AddingAgainReplacesTheTimer) {
  add("first", {{"taskId", "job"}, {"interval", 1}});
  double start = now();
  Json data = add("second", {{"taskId", "job"}, {"interval", 2}})["data"];
  EXPECT_EQ(data["interval"], 2);
  EXPECT_EQ((timers.listSchedules("list"), reply("list"))["data"]["count"], 1);

  // Time already spent on the replies is deducted: after 0.1 seconds, 1.5 remain. At 1.6 seconds
  // the old timer would have fired and the new one is not yet due.
  runFor(1.6 - (now() - start));
  EXPECT_EQ(page.firesOf("job"), 0u);  // the 1-second timer is gone
  ASSERT_TRUE(testing::spinUntil(
      [&] {
        page.collect();
        return page.firesOf("job") > 0;
      },
      30));
  EXPECT_GE(page.fires.front().at - start, 1.9) << "the first fire is the 2-second timer's";
  EXPECT_EQ(page.firesOf("job"), 1u);
}

TEST_F(ScheduleTimersTest, RemoveStopsTheTimer) {
  add("add", {{"taskId", "job"}, {"interval", 1}});
  ASSERT_TRUE(testing::spinUntil(
      [&] {
        page.collect();
        return page.firesOf("job") == 1;
      },
      30));

  timers.removeSchedule("remove", {{"taskId", "job"}});
  EXPECT_EQ(reply("remove"), (Json{{"id", "remove"}, {"data", {{"success", true}}}}));
  runFor(1.3);
  EXPECT_EQ(page.firesOf("job"), 1u);

  timers.removeSchedule("never", {{"taskId", "never added"}});
  EXPECT_EQ(reply("never")["data"], (Json{{"success", true}}));
  timers.listSchedules("list");
  EXPECT_EQ(reply("list")["data"], (Json{{"tasks", Json::array()}, {"count", 0}}));
}

TEST_F(ScheduleTimersTest, MissingOrMistypedParametersAreRefused) {
  const Json badAdds[] = {
      Json(),
      Json::object(),
      {{"interval", 60}},
      {{"taskId", "daily"}},
      {{"taskId", "daily"}, {"interval", "60"}},
      {{"taskId", 7}, {"interval", 60}},
      {{"taskId", "daily"}, {"interval", true}},
  };
  int n = 0;
  for (const auto& params : badAdds) {
    // A separate id per case keeps `reply` from returning the previous case's answer.
    std::string request = "add" + std::to_string(n++);
    timers.addSchedule(request, params);
    EXPECT_EQ(reply(request), (Json{{"id", request}, {"error", "缺少taskId/interval"}})) << params.dump();
  }
  EXPECT_EQ(timers.count(), 0u);

  for (const Json& params : {Json(), Json{{"taskId", 1}}}) {
    timers.removeSchedule("remove", params);
    EXPECT_EQ(reply("remove"), (Json{{"id", "remove"}, {"error", "缺少taskId"}}));
    // Both rounds use the same request id, so the first answer has to go or the second round would
    // read it again.
    page.replies.clear();
  }
}

TEST_F(ScheduleTimersTest, FiresWithoutWebViewDoNothing) {
  add("add", {{"taskId", "job"}, {"interval", 1}});
  // Only after the reply to the add has arrived, since replies go through the same pointer.
  currentView = nullptr;
  // No script can show this fire, so the count of view lookups does.
  ASSERT_TRUE(testing::spinUntil([&] { return timerViewAsks > 0; }, 30)) << "no fire";
  page.collect();
  EXPECT_TRUE(page.fires.empty());
  currentView = &view;  // the timer kept running meanwhile
  EXPECT_TRUE(testing::spinUntil(
      [&] {
        page.collect();
        return page.firesOf("job") == 1;
      },
      30));
}

using testing::ManualLoop;

TEST(ScheduleTimersManual, IntervalsBelowOneSecondAreRaisedAndOthersEchoed) {
  ManualLoop loop;
  testing::RecordingWebView view;
  ReplyChannels replies(loop, [&] { return &view; }, {});
  ScheduleTimers timers(loop, replies, [&] { return &view; });

  struct Case {
    Json interval;
    double period;
    std::string echoed;
  };
  // A raised interval becomes a double and is echoed as `1.0`; a value of 1 or more keeps its JSON
  // form, so 60 stays `60` and the limit itself stays `1`.
  const Case cases[] = {{60, 60, "60"}, {2.5, 2.5, "2.5"}, {1, 1, "1"}, {0.2, 1, "1.0"}, {0, 1, "1.0"}, {-5, 1, "1.0"}};
  for (const auto& c : cases) {
    timers.addSchedule("r", {{"taskId", "t"}, {"interval", c.interval}});
    // Every case uses the same task id, so each add must replace the timer before it.
    ASSERT_EQ(loop.timers.size(), 1u);
    EXPECT_EQ(loop.timers.begin()->second.seconds, c.period) << c.interval;
    loop.runPosted();
    auto scripts = view.takeScripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The comma ends the number, so `1` cannot match `1.0`.
    EXPECT_NE(scripts[0].find("\"interval\":" + c.echoed + ","), std::string::npos) << scripts[0];
  }
}

TEST(ScheduleTimersManual, TheTriggerRunsInALaterTurnAndNotAfterTheTimersAreGone) {
  ManualLoop loop;
  testing::RecordingWebView view;
  ReplyChannels replies(loop, [&] { return &view; }, {});
  auto timers = std::make_unique<ScheduleTimers>(loop, replies, [&] { return &view; });
  timers->addSchedule("r", {{"taskId", "job"}, {"interval", 5}});
  // Delivers the reply to the add, which is then discarded so that later counts cover triggers
  // only.
  loop.runPosted();
  view.takeScripts();

  auto tick = loop.timers.begin()->second.tick;
  tick();
  EXPECT_EQ(view.scriptCount(), 0u);  // not inside the timer callback
  loop.runPosted();
  EXPECT_EQ(view.takeScripts(), std::vector<std::string>{"window.__onScheduleTrigger(\"job\")"});

  tick();
  timers.reset();
  EXPECT_TRUE(loop.timers.empty());  // destruction stops every timer
  loop.runPosted();                  // the block queued before destruction does nothing
  EXPECT_EQ(view.scriptCount(), 0u);
}

}  // namespace
}  // namespace zq
