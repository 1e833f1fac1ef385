#include "app/quit_flow.h"

#include "app/status_item_controller.h"
#include "platform/alerts.h"
#include "platform/web_view.h"

#include <cmath>
#include <limits>

namespace zq {

const char* const QuitFlow::kScheduleCountScript =
    "(function(){try{return (window.__zqAppState&&typeof "
    "window.__zqAppState.schedules==='number')?window.__zqAppState.schedules:0;}catch(e){return 0;}})()";

const char* const QuitFlow::kPromptInformative =
    "退出Zoqen AI 后，这些定时任务不会执行（下次打开时可手动补跑）。仍要退出吗？";

QuitFlow::QuitFlow(EventLoop& loop, std::function<WebView*()> webView, Alerts* alerts, State state,
                   std::function<void()> terminateNow)
    : loop_(loop), webView_(std::move(webView)), alerts_(alerts), state_(state), terminateNow_(std::move(terminateNow)) {}

QuitFlow::~QuitFlow() {
  if (watcher_) loop_.cancelTimer(watcher_);
}

int QuitFlow::scheduleCountFrom(const std::optional<Json>& answer) {
  if (!answer || !answer->is_number()) return 0;
  if (answer->is_number_integer()) {
    if (answer->is_number_unsigned()) {
      auto value = answer->get<unsigned long long>();
      return value > static_cast<unsigned long long>(std::numeric_limits<int>::max())
                 ? std::numeric_limits<int>::max()
                 : static_cast<int>(value);
    }
    long long value = answer->get<long long>();
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
  }
  double value = std::trunc(answer->get<double>());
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
      if (!alive.expired()) state_.zqScheduleCount = scheduleCountFrom(answer);
    });
  });
}

QuitFlow::Reply QuitFlow::applicationShouldTerminate() {
  if (state_.launchedByScheduleMode || state_.zqQuitPromptDone) return Reply::TerminateNow;
  state_.zqQuitPromptDone = true;
  if (state_.zqScheduleCount <= 0 || !alerts_) return Reply::TerminateNow;
  auto alive = alive_.watch();
  alerts_->showWarning(promptMessage(state_.zqScheduleCount), kPromptInformative, "退出", "取消",
                       [this, alive](int chosen) {
                         if (alive.expired()) return;
                         if (chosen == 0) {
                           terminateNow_();
                           return;
                         }
                         state_.zqQuitPromptDone = false;
                       });
  return Reply::TerminateLater;
}

}  // namespace zq
