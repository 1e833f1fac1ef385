// Quitting: the page's schedule count, polled every 5 s, and the prompt that asks before a quit
// while the page has scheduled tasks (they only run while the application runs). A launch by a
// schedule never asks, and quits by itself once the page has stayed idle for five polls in a row.
#pragma once

#include "platform/event_loop.h"
#include "support/json_fwd.h"
#include "support/lifetime_token.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class Alerts;
class WebView;

class QuitFlow {
 public:
  enum class Reply { TerminateNow, TerminateCancel, TerminateLater };

  // `alerts` may be null (no prompt can be shown: quitting never asks). `terminateNow` ends the
  // application after the prompt's "退出".
  QuitFlow(EventLoop& loop, std::function<WebView*()> webView, Alerts* alerts, std::function<void()> terminateNow);
  ~QuitFlow();

  // Starts the 5-second poll of the schedule count (once).
  void startScheduleCountWatcher();
  // This launch was made by a schedule (--from-schedule): from now on quitting never asks, and
  // the page's running state is polled every 20 s; the fifth idle answer in a row quits.
  void startScheduledLaunch();
  // TerminateNow: the caller quits at once. TerminateLater: the prompt is showing and decides.
  Reply applicationShouldTerminate();

  bool launchedByScheduleMode() const { return launchedByScheduleMode_; }
  int zqScheduleCount() const { return zqScheduleCount_; }
  bool zqQuitPromptDone() const { return zqQuitPromptDone_; }
  int idleTicksWhileScheduled() const { return idleTicksWhileScheduled_; }

  static constexpr double kPollSeconds = 5.0;
  static constexpr double kScheduledPollSeconds = 20.0;
  static constexpr int kIdleTicksToQuit = 5;
  static const char* const kScheduleCountScript;
  // A number, cut towards zero; anything else (no answer included) is 0.
  static int scheduleCountFrom(const std::optional<Json>& answer);
  static std::string promptMessage(int count);
  static const char* const kPromptInformative;

 private:
  EventLoop& loop_;
  std::function<WebView*()> webView_;
  Alerts* alerts_;
  std::function<void()> terminateNow_;
  bool launchedByScheduleMode_ = false;
  int idleTicksWhileScheduled_ = 0;
  int zqScheduleCount_ = 0;
  bool zqQuitPromptDone_ = false;
  TimerId watcher_ = 0;
  TimerId scheduledPoll_ = 0;
  LifetimeToken alive_;
};

}  // namespace zq
