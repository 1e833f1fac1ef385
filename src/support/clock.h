// Time sources, injectable for tests.
#pragma once

#include <chrono>

namespace zq {

// Seconds on the monotonic clock, for deadlines and intervals that no test moves by hand.
inline double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The moment `seconds` from now on the monotonic clock: one deadline for a series of waits.
inline std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonicSeconds() const = 0;  // for intervals and windows
  virtual double wallSeconds() const = 0;       // seconds since 1970 for records and stamps
  static const Clock& system();
};

class SystemClock : public Clock {
 public:
  double monotonicSeconds() const override { return monotonicNow(); }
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
