// Time sources, injectable for tests.
#pragma once

#include <chrono>

namespace zq {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonicSeconds() const = 0;  // for intervals and windows
  virtual double wallSeconds() const = 0;       // seconds since 1970 for records and stamps
  static const Clock& system();
};

class SystemClock : public Clock {
 public:
  double monotonicSeconds() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  double wallSeconds() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

inline const Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// A clock the test moves by hand.
class ManualClock : public Clock {
 public:
  double monotonic = 1000.0;
  double wall = 1.7e9;
  double monotonicSeconds() const override { return monotonic; }
  double wallSeconds() const override { return wall; }
  void advance(double seconds) {
    monotonic += seconds;
    wall += seconds;
  }
};

}  // namespace zq
