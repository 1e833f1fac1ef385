// The status item: shows whether the page runs a task (refreshed every 3 s), brings the window
// back, and stops the running task.
#pragma once

#include "platform/event_loop.h"
#include "support/json_fwd.h"
#include "support/lifetime_token.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class ApplicationShell;
class StatusItem;
class WebView;

// Answers whether the page runs a task: !!(window.__zqAppState && window.__zqAppState.running).
extern const char* const kRunningStateScript;
// Running: the Boolean true or a non-zero number; anything else (no answer included) is not.
bool pageReportsRunning(const std::optional<Json>& answer);

// Evaluates in the main web view and hands the result (absent on an error) to `completion` on the
// main thread; without a web view the completion runs at once with no result.
void runEngineJS(WebView* webView, const std::string& script,
                 std::function<void(const std::optional<Json>&)> completion = {});

class StatusItemController {
 public:
  StatusItemController(StatusItem& item, ApplicationShell& shell, EventLoop& loop, std::function<WebView*()> webView,
                       std::function<void()> quit, std::string iconFolder);
  ~StatusItemController();

  void installStatusItem();
  void refreshStatusItem();
  void showFromStatus();
  void stopFromStatus();

  bool showsRunning() const { return running_; }

  static constexpr double kRefreshSeconds = 3.0;
  // __zqNative.stop() in every iframe that has it, then a click on the top document's first
  // button whose trimmed text is "停止".
  static const char* const kStopScript;
  static const char* const kRunningTitle;  // " 运行中"
  // Positions in the status menu.
  static constexpr size_t kShowIndex = 0, kStopIndex = 1, kQuitIndex = 3;

 private:
  void show(bool running);

  StatusItem& item_;
  ApplicationShell& shell_;
  EventLoop& loop_;
  std::function<WebView*()> webView_;
  std::function<void()> quit_;
  std::string iconFolder_;
  bool running_ = false;
  bool installed_ = false;
  TimerId statusTimer_ = 0;
  LifetimeToken alive_;  // late script answers hold it weakly
};

}  // namespace zq
