// Quitting: the page's schedule count, polled every 5 s, and the prompt that asks before a quit
// while the page has scheduled tasks (they only run while the application runs).
#pragma once

#include "platform/event_loop.h"
#include "support/json_fwd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class Alerts;
class WebView;

class QuitFlow {
 public:
  // The delegate's fields this flow reads and writes.
  struct State {
    const bool& launchedByScheduleMode;
    int& zqScheduleCount;
    bool& zqQuitPromptDone;
  };
  enum class Reply { TerminateNow, TerminateCancel, TerminateLater };

  // `alerts` may be null (no prompt can be shown: quitting never asks). `terminateNow` ends the
  // application after the prompt's "退出".
  QuitFlow(EventLoop& loop, std::function<WebView*()> webView, Alerts* alerts, State state,
           std::function<void()> terminateNow);
  ~QuitFlow();

  // Starts the 5-second poll of the schedule count (once).
  void startScheduleCountWatcher();
  // TerminateNow: the caller quits at once. TerminateLater: the prompt is showing and decides.
  Reply applicationShouldTerminate();

  static constexpr double kPollSeconds = 5.0;
  static const char* const kScheduleCountScript;
  // A number, cut towards zero; anything else (no answer included) is 0.
  static int scheduleCountFrom(const std::optional<Json>& answer);
  static std::string promptMessage(int count);
  static const char* const kPromptInformative;

 private:
  EventLoop& loop_;
  std::function<WebView*()> webView_;
  Alerts* alerts_;
  State state_;
  std::function<void()> terminateNow_;
  TimerId watcher_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zq
