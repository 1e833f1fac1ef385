/*
 * Drives a status item from the state of the web page. Installing the item sets up the menu and a
 * repeating timer, and each tick asks the page through a script whether it is running. The answer
 * comes back through runEngineJS and pageReportsRunning to show(), which updates the title, the
 * icon and the stop entry together. The stop entry runs its own script and then asks again,
 * without waiting for the next tick.
 */
#include "app/status_item_controller.h"

#include "platform/application_shell.h"
#include "platform/status_item.h"
#include "platform/web_view.h"

namespace zq {

const char* const kRunningStateScript =
    "(function(){try{return !!(window.__zqAppState&&window.__zqAppState.running);}catch(e){return false;}})()";

// The two steps have separate try blocks, so a frame that throws when its window is read ends the
// frame loop but the button search still runs.
const char* const StatusItemController::kStopScript =
    "(function(){try{var f=document.querySelectorAll('iframe');for(var i=0;i<f.length;i++){var "
    "w=f[i].contentWindow;if(w&&w.__zqNative){w.__zqNative.stop();}}}catch(e){}try{var "
    "bs=document.querySelectorAll('button');for(var j=0;j<bs.length;j++){if((bs[j].textContent||'').trim()==="
    "'停止'){bs[j].click();return 'clicked';}}}catch(e){}return 'done';})()";

const char* const StatusItemController::kRunningTitle = " 运行中";

bool pageReportsRunning(const std::optional<Json>& answer) {
  if (!answer) return false;
  const Json& value = *answer;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

void runEngineJS(WebView* webView, const std::string& script,
                 std::function<void(const std::optional<Json>&)> completion) {
  if (!webView) {
    if (completion) completion(std::nullopt);
    return;
  }
  if (!completion) {
    webView->evaluateScript(script, {});
    return;
  }
  // A failed script is passed on as no result, so pageReportsRunning reads a page error as not
  // running.
  webView->evaluateScript(script, [completion = std::move(completion)](const ScriptResult& result) {
    completion(result.failed() ? std::nullopt : result.value);
  });
}

StatusItemController::StatusItemController(StatusItem& item, ApplicationShell& shell, EventLoop& loop,
                                           std::function<WebView*()> webView, std::function<void()> quit,
                                           std::string iconFolder)
    : item_(item),
      shell_(shell),
      loop_(loop),
      webView_(std::move(webView)),
      quit_(std::move(quit)),
      iconFolder_(std::move(iconFolder)) {}

StatusItemController::~StatusItemController() {
  // The timer callback holds a bare this, so it must not outlive the controller; zero means no
  // timer was started.
  if (statusTimer_) loop_.cancelTimer(statusTimer_);
}

void StatusItemController::installStatusItem() {
  // A second call would start another timer and lose the id of the first, which the destructor
  // could then no longer cancel.
  if (installed_) return;
  installed_ = true;
  std::vector<StatusMenuItem> menu(4);
  menu[kShowIndex] = {false, "打开Zoqen AI", [this] { showFromStatus(); }, true};
  menu[kStopIndex] = {false, "停止当前任务", [this] { stopFromStatus(); }, false};
  menu[2].separator = true;
  menu[kQuitIndex] = {false, "退出", [this] { quit_(); }, true};
  item_.install(iconFolder_, "Zoqen AI", std::move(menu));
  item_.setAppearance("", StatusIcon::Idle);
  statusTimer_ = loop_.startRepeatingTimer(kRefreshSeconds, [this] { refreshStatusItem(); });
  refreshStatusItem();
}

void StatusItemController::refreshStatusItem() {
  // The answer may arrive after the controller is gone, so the callback checks this watch before
  // it touches any member.
  auto alive = alive_.watch();
  runEngineJS(webView_(), kRunningStateScript, [this, alive](const std::optional<Json>& answer) {
    if (!alive.expired()) show(pageReportsRunning(answer));
  });
}

void StatusItemController::show(bool running) {
  running_ = running;
  item_.setItemEnabled(kStopIndex, running);
  item_.setAppearance(running ? kRunningTitle : "", running ? StatusIcon::Running : StatusIcon::Idle);
}

void StatusItemController::showFromStatus() {
  shell_.activate();
  shell_.orderFrontFirstMainWindow();
}

void StatusItemController::stopFromStatus() {
  // Both go to the same view in this order, so the refresh reads the state right after the stop.
  runEngineJS(webView_(), kStopScript);
  refreshStatusItem();
}

}  // namespace zq
