// The page's repeating timers: "schedule.add", "schedule.remove" and "schedule.list". The page
// keeps its own task list; each fire calls window.__onScheduleTrigger(taskId) in the main web view
// and the page decides what to run. Timers live in memory only. Main thread only.
#pragma once

#include "platform/event_loop.h"
#include "support/json_fwd.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zq {

class PageReplies;
class WebView;

class ScheduleTimers {
 public:
  // Shorter intervals are raised to this: a tiny period would flood the main loop with fires.
  static constexpr double kMinimumIntervalSeconds = 1.0;

  // `webView` gives the main web view at fire time (null while there is none).
  ScheduleTimers(EventLoop& loop, PageReplies& replies, std::function<WebView*()> webView);
  ~ScheduleTimers();  // stops every timer
  ScheduleTimers(const ScheduleTimers&) = delete;
  ScheduleTimers& operator=(const ScheduleTimers&) = delete;

  // Each replies once through the namespaced reply before returning. `params` is the request's
  // parameter object (anything else counts as no parameters).
  void addSchedule(const std::string& id, const Json& params);     // taskId (text), interval (number, s)
  void removeSchedule(const std::string& id, const Json& params);  // taskId (text)
  void listSchedules(const std::string& id);

  size_t count() const { return timers_.size(); }

  // "window.__onScheduleTrigger(<taskId as a JSON string>)", with U+2028 and U+2029 escaped too.
  static std::string triggerScript(const std::string& taskId);

 private:
  void fire(const std::string& taskId);

  EventLoop& loop_;
  PageReplies& replies_;
  std::function<WebView*()> webView_;
  std::map<std::string, TimerId> timers_;
  // Fires and their queued trigger blocks hold only a weak reference to this, so a block that
  // runs after the timers are gone does nothing.
  std::shared_ptr<ScheduleTimers*> self_;
};

}  // namespace zq
