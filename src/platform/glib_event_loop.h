// EventLoop over the default GLib main context (the one GTK runs). Usable without a display, so
// unit tests drive it with a plain GMainLoop.
#pragma once

#include "platform/event_loop.h"

#include <map>
#include <mutex>
#include <thread>

namespace zq {

class GlibEventLoop : public EventLoop {
 public:
  GlibEventLoop();  // the constructing thread is the main thread
  void post(std::function<void()> task) override;
  void postDelayed(double seconds, std::function<void()> task) override;
  TimerId startRepeatingTimer(double seconds, std::function<void()> tick) override;
  void cancelTimer(TimerId id) override;
  bool isMainThread() const override;

  // Runs the default context until `done` returns true or `timeoutSeconds` pass (tests).
  static bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

 private:
  std::thread::id mainThread_;
  std::mutex timersMutex_;
  std::map<TimerId, unsigned> timers_;  // our id -> GLib source id
  TimerId nextId_ = 1;
};

}  // namespace zq
