/*
 * Registers one global key chord and toggles the application between hidden and in front when it
 * fires.
 */
#include "app/hot_key_controller.h"

#include "platform/application_shell.h"
#include "platform/event_loop.h"
#include "platform/global_hot_key.h"

namespace zq {

HotKeyController::HotKeyController(GlobalHotKey& hotKey, ApplicationShell& shell, EventLoop& loop, Logger systemLog)
    : hotKey_(hotKey), shell_(shell), loop_(loop), systemLog_(std::move(systemLog)) {}

KeyChord HotKeyController::chord() { return {"t", kModAlt | kModSuper}; }

std::string HotKeyController::failureLine(int status) { return "[ZQ] 全局快捷键注册失败: " + std::to_string(status); }

void HotKeyController::installGlobalHotKey() {
  // The flag is set before registration is tried, so a failed attempt is not repeated by a later
  // call.
  if (installed_) return;
  installed_ = true;
  int status = hotKey_.registerHotKey(chord(), [this] { pressed(); });
  registered_ = status == 0;
  if (!registered_) systemLog_(failureLine(status));
}

void HotKeyController::pressed() {
  // Which key fired does not matter; the work is done on the main queue.
  loop_.post([this] {
    // Activity is tested when the posted step runs, not when the key fires, so each queued press
    // acts on the state at that moment.
    if (shell_.isActive()) {
      shell_.hide();
      return;
    }
    shell_.activate();
    shell_.orderFrontFirstMainWindow();
  });
}

}  // namespace zq
