// A guard for tests that hold what a call could wait on: it lets go if the test does not finish with
// it in time, so that such a call fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace zq::testing {

// Runs `rescue` on a thread of its own unless release() comes within `seconds`: what a test holds
// (a peer that never writes, a FIFO without a writer, a phone that reads nothing) is let go then.
// fired() tells whether it had to.
class HangGuard {
 public:
  HangGuard(double seconds, std::function<void()> rescue)
      : thread_([this, seconds, rescue = std::move(rescue), released = released_.get_future()] {
          if (released.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) return;
          fired_ = true;
          rescue();
        }) {}
  ~HangGuard() { release(); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

  // Ends the guard; once it returns, the rescue has run to its end or never will.
  void release() {
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::promise<void> released_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace zq::testing
