// The main thread's event loop as the core sees it. Everything that touches a window, a web view
// or the page runs on it; other threads hop there with post(), which keeps the order of posts made
// from one thread.
#pragma once

#include <cstdint>
#include <functional>

namespace zq {

using TimerId = std::uint64_t;

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `task` on the main thread later (never synchronously, also when called there).
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` once after `seconds` on the main thread.
  virtual void postDelayed(double seconds, std::function<void()> task) = 0;
  // Repeating timer on the main thread; returns an id for cancelTimer.
  virtual TimerId startRepeatingTimer(double seconds, std::function<void()> tick) = 0;
  virtual void cancelTimer(TimerId id) = 0;
  virtual bool isMainThread() const = 0;

  // The loop of this process (set once at start).
  static EventLoop& main();
  static void setMain(EventLoop* loop);
};

}  // namespace zq
