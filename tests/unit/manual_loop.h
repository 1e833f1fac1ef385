// An event loop whose posted tasks and timers run only when the test says so.
#pragma once

#include "platform/event_loop.h"

#include <functional>
#include <map>
#include <vector>

namespace zq::testing {

// Queues posted tasks and holds repeating timers until a test calls runPosted or fireTimers. No
// delay or interval is waited for, so postDelayed drops its delay and joins the same queue.
class ManualLoop : public EventLoop {
 public:
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  void postDelayed(double, std::function<void()> task) override { posted.push_back(std::move(task)); }
  TimerId startRepeatingTimer(double seconds, std::function<void()> tick) override {
    TimerId id = nextId++;
    timers[id] = {seconds, std::move(tick)};
    return id;
  }
  void cancelTimer(TimerId id) override { timers.erase(id); }
  bool isMainThread() const override { return true; }

  void runPosted() {
    // A task posted by a running task lands in the emptied queue and waits for the next call.
    auto tasks = std::move(posted);
    posted.clear();
    for (auto& task : tasks) task();
  }
  void fireTimers() {
    // A tick may start or cancel timers without disturbing this walk, but one cancelled mid-round
    // still fires.
    auto copy = timers;
    for (auto& [id, timer] : copy) timer.tick();
  }

  struct Timer {
    double seconds;
    std::function<void()> tick;
  };
  std::map<TimerId, Timer> timers;
  std::vector<std::function<void()>> posted;
  TimerId nextId = 1;
};

}  // namespace zq::testing
