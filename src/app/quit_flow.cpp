/*
 * Decides whether a quit happens at once, waits for the user's answer, or starts by itself after a
 * scheduled launch. Two independent repeating timers query the page: one caches the schedule
 * count, the other counts idle answers in a row. applicationShouldTerminate works from the cached
 * count alone, because it must reply without waiting for the page. Timer, script and prompt
 * callbacks may arrive late, so the asynchronous answers check the lifetime token before they
 * touch any member.
 */
#include "app/quit_flow.h"

#include "app/status_item_controller.h"
#include "platform/alerts.h"
#include "platform/web_view.h"

#include <cmath>
#include <limits>

namespace zq {

// Gives 0 when the page state is missing, holds no number or throws, so a page that is still
// loading counts as having no schedules.
const char* const QuitFlow::kScheduleCountScript =
    "(function(){try{return (window.__zqAppState&&typeof "
    "window.__zqAppState.schedules==='number')?window.__zqAppState.schedules:0;}catch(e){return 0;}})()";

const char* const QuitFlow::kPromptInformative =
    "退出Zoqen AI 后，这些定时任务不会执行（下次打开时可手动补跑）。仍要退出吗？";

QuitFlow::QuitFlow(EventLoop& loop, std::function<WebView*()> webView, Alerts* alerts,
                   std::function<void()> terminateNow)
    : loop_(loop), webView_(std::move(webView)), alerts_(alerts), terminateNow_(std::move(terminateNow)) {}

// Cancelling stops further ticks, but not a script answer already on its way; the token covers
// those.
QuitFlow::~QuitFlow() {
  if (watcher_) loop_.cancelTimer(watcher_);
  if (scheduledPoll_) loop_.cancelTimer(scheduledPoll_);
}

int QuitFlow::scheduleCountFrom(const std::optional<Json>& answer) {
  if (!answer || !answer->is_number()) return 0;
  if (answer->is_number_integer()) {
    // Unsigned values are handled first, because one above the signed 64-bit range would turn
    // negative if read as long long. Here it becomes the largest int instead.
    if (answer->is_number_unsigned()) {
      auto value = answer->get<unsigned long long>();
      return value > static_cast<unsigned long long>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                      : static_cast<int>(value);
    }
    long long value = answer->get<long long>();
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
  }
  // 2.9 becomes 2 and -2.9 becomes -2. The range checks come before the cast, since converting an
  // out-of-range double to int is undefined.
  double value = std::trunc(answer->get<double>());
  // Only NaN differs from itself.
  if (!(value == value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

std::string QuitFlow::promptMessage(int count) { return "还有 " + std::to_string(count) + " 个定时任务"; }

void QuitFlow::startScheduleCountWatcher() {
  if (watcher_) return;
  auto alive = alive_.watch();
  watcher_ = loop_.startRepeatingTimer(kPollSeconds, [this, alive] {
    WebView* view = webView_();
    if (!view) return;
    runEngineJS(view, kScheduleCountScript, [this, alive](const std::optional<Json>& answer) {
      if (!alive.expired()) zqScheduleCount_ = scheduleCountFrom(answer);
    });
  });
}

void QuitFlow::startScheduledLaunch() {
  launchedByScheduleMode_ = true;
  if (scheduledPoll_) return;
  auto alive = alive_.watch();
  scheduledPoll_ = loop_.startRepeatingTimer(kScheduledPollSeconds, [this, alive] {
    WebView* view = webView_();
    if (!view) return;
    view->evaluateScript(kRunningStateScript, [this, alive](const ScriptResult& result) {
      if (alive.expired()) return;
      if (pageReportsRunning(result.failed() ? std::nullopt : result.value)) {
        idleTicksWhileScheduled_ = 0;
        return;
      }
      // A scheduled launch never asks (applicationShouldTerminate answers TerminateNow), so the
      // quit request goes straight to the quit.
      if (++idleTicksWhileScheduled_ >= kIdleTicksToQuit) terminateNow_();
    });
  });
}

QuitFlow::Reply QuitFlow::applicationShouldTerminate() {
  if (launchedByScheduleMode_ || zqQuitPromptDone_) return Reply::TerminateNow;
  // Set before the prompt is shown, so a further quit request does not open a second one. Choosing
  // "取消" clears it, and the next quit asks again.
  zqQuitPromptDone_ = true;
  if (zqScheduleCount_ <= 0 || !alerts_) return Reply::TerminateNow;
  auto alive = alive_.watch();
  alerts_->showWarning(promptMessage(zqScheduleCount_), kPromptInformative, "退出", "取消", [this, alive](int chosen) {
    if (alive.expired()) return;
    if (chosen == 0) {
      terminateNow_();
      return;
    }
    zqQuitPromptDone_ = false;
  });
  return Reply::TerminateLater;
}

}  // namespace zq
