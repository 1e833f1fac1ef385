// The global hot key Alt+Super+T: hides the application when it is active, else brings it forward
// with its main window in front.
#pragma once

#include "platform/key_chord.h"
#include "support/logger.h"

#include <functional>
#include <string>

namespace zq {

class ApplicationShell;
class EventLoop;
class GlobalHotKey;

class HotKeyController {
 public:
  HotKeyController(GlobalHotKey& hotKey, ApplicationShell& shell, EventLoop& loop, Logger systemLog);

  // Registers the chord once; on failure writes the failure line to the system log and the
  // application runs without the hot key.
  void installGlobalHotKey();
  bool registered() const { return registered_; }

  static KeyChord chord();                     // Alt+Super+T
  static std::string failureLine(int status);  // "[ZQ] 全局快捷键注册失败: " + status

 private:
  void pressed();

  GlobalHotKey& hotKey_;
  ApplicationShell& shell_;
  EventLoop& loop_;
  Logger systemLog_;
  bool installed_ = false;
  bool registered_ = false;
};

}  // namespace zq
