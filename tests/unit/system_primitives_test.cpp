// The system primitives in support/ that every part of the host shares: the monotonic clock,
// descriptor writes, atomic file replacement, folder creation and lifetime tokens.
#include "support/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zq {
namespace {

TEST(MonotonicClockTest, SystemClockAndDeadlinesShareOneMonotonicSource) {
  double before = monotonicNow();
  double viaClock = Clock::system().monotonicSeconds();
  auto deadline = deadlineAfter(0.2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double after = monotonicNow();
  EXPECT_LE(before, viaClock);
  EXPECT_GE(after - before, 0.05);
  EXPECT_LT(after - before, 0.2);
  // The deadline lies 0.2 s after it was taken: still ahead now, passed a little later.
  double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  EXPECT_GT(left, 0.0);
  EXPECT_LE(left, 0.2 - (after - viaClock) + 0.001);
  auto now = deadlineAfter(0);
  auto past = deadlineAfter(-1);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  EXPECT_NEAR(std::chrono::duration<double>(now - past).count(), 1.0, 0.01);
}

}  // namespace
}  // namespace zq
