#include "capabilities/schedule/schedule_timers.h"

#include "platform/web_view.h"
#include "support/page_replies.h"
#include "support/text_escape.h"

namespace zq {

ScheduleTimers::ScheduleTimers(EventLoop& loop, PageReplies& replies, std::function<WebView*()> webView)
    : loop_(loop), replies_(replies), webView_(std::move(webView)), self_(std::make_shared<ScheduleTimers*>(this)) {}

ScheduleTimers::~ScheduleTimers() {
  for (const auto& [taskId, timer] : timers_) loop_.cancelTimer(timer);
}

void ScheduleTimers::addSchedule(const std::string& id, const Json& params) {
  auto taskId = jsonString(params, "taskId");
  auto interval = jsonNumber(params, "interval");
  if (!taskId || !interval) {
    replies_.cb(id, std::nullopt, std::string("缺少taskId/interval"));
    return;
  }
  // The page's own number is echoed unless it had to be raised (60 stays 60, not 60.0).
  Json intervalValue = params.at("interval");
  double seconds = *interval;
  if (!(seconds >= kMinimumIntervalSeconds)) {
    seconds = kMinimumIntervalSeconds;
    intervalValue = kMinimumIntervalSeconds;
  }

  auto existing = timers_.find(*taskId);
  if (existing != timers_.end()) loop_.cancelTimer(existing->second);
  std::weak_ptr<ScheduleTimers*> weak = self_;
  EventLoop& loop = loop_;
  timers_[*taskId] = loop_.startRepeatingTimer(seconds, [&loop, weak, taskId = *taskId] {
    // The script runs in a later turn of the main loop, not inside the timer callback.
    loop.post([weak, taskId] {
      if (auto alive = weak.lock()) (*alive)->fire(taskId);
    });
  });
  replies_.cb(id, Json{{"success", true}, {"taskId", *taskId}, {"interval", intervalValue}});
}

void ScheduleTimers::removeSchedule(const std::string& id, const Json& params) {
  auto taskId = jsonString(params, "taskId");
  if (!taskId) {
    replies_.cb(id, std::nullopt, std::string("缺少taskId"));
    return;
  }
  auto existing = timers_.find(*taskId);
  if (existing != timers_.end()) {
    loop_.cancelTimer(existing->second);
    timers_.erase(existing);
  }
  replies_.cb(id, Json{{"success", true}});
}

void ScheduleTimers::listSchedules(const std::string& id) {
  Json tasks = Json::array();
  // A stopped timer leaves the map at once, so every listed timer is running.
  for (const auto& [taskId, timer] : timers_) tasks.push_back(Json{{"taskId", taskId}, {"active", true}});
  size_t count = tasks.size();
  replies_.cb(id, Json{{"tasks", std::move(tasks)}, {"count", count}});
}

void ScheduleTimers::fire(const std::string& taskId) {
  WebView* view = webView_();
  if (!view) return;
  view->evaluateScript(triggerScript(taskId));
}

std::string ScheduleTimers::triggerScript(const std::string& taskId) {
  // JSON escapes quotes, backslashes and control characters; the line separators are escaped too.
  std::string literal = toCompactJson(Json(taskId)).value_or("\"\"");
  return "window.__onScheduleTrigger(" + escapeLineSeparators(literal) + ")";
}

}  // namespace zq
