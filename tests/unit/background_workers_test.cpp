#include "support/background_workers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zq {
namespace {

using namespace std::chrono_literals;

using testing::waitFor;

TEST(BackgroundWorkers, BlockedTasksNeverHoldUpLaterOnes) {
  BackgroundWorkers workers(10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(workers.post([&, released] {
      ++blocked;
      released.wait();
    }));
  }
  std::atomic<bool> ran{false};
  ASSERT_TRUE(workers.post([&] { ran = true; }));
  EXPECT_TRUE(waitFor([&] { return ran.load() && blocked.load() == 4; }));
  release.set_value();
}

TEST(BackgroundWorkers, IdleWorkersAreReusedAndEndAfterTheirIdleLifetime) {
  {
    // Each task is posted once the worker of the one before waits for work again: that worker
    // serves every round.
    BackgroundWorkers workers(10s);
    std::atomic<int> done{0};
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(workers.post([&] { ++done; }));
      ASSERT_TRUE(waitFor([&] { return done.load() == round + 1 && workers.idleCount() == 1; }, 10));
    }
    EXPECT_EQ(workers.threadCount(), 1u);
  }
  BackgroundWorkers workers(300ms);
  std::atomic<int> done{0};
  ASSERT_TRUE(workers.post([&] { ++done; }));
  EXPECT_TRUE(waitFor([&] { return done.load() == 1; }, 10));
  EXPECT_TRUE(waitFor([&] { return workers.threadCount() == 0; }, 10));
  // Workers start again after the old ones ended.
  ASSERT_TRUE(workers.post([&] { ++done; }));
  EXPECT_TRUE(waitFor([&] { return done.load() == 2; }, 10));
  EXPECT_TRUE(waitFor([&] { return workers.threadCount() == 0; }, 10));
}

TEST(BackgroundWorkers, RefusesTasksBeyondItsBoundAndRecoversWhenOneEnds) {
  BackgroundWorkers workers(10s, 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(workers.post([released] { released.wait(); }));
  std::atomic<bool> ran{false};
  EXPECT_FALSE(workers.post([&] { ran = true; }));
  release.set_value();
  // Once the blocked tasks ended, their idle workers take new ones again.
  EXPECT_TRUE(waitFor([&] { return workers.post([&] { ran = true; }); }));
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
  EXPECT_LE(workers.threadCount(), 3u);
}

// Long-lived tasks (event streams, child waits, long runs) have a bounded share of the threads: a
// long task past it is refused, while short tasks keep the rest and run at once.
TEST(BackgroundWorkers, LongTasksKeepToTheirShareAndShortOnesStillRunAtOnce) {
  using Kind = BackgroundWorkers::Kind;
  BackgroundWorkers workers(10s, 6, 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(workers.post([released] { released.wait(); }, Kind::Long));
  EXPECT_FALSE(workers.post([] {}, Kind::Long));

  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(workers.post([&, released] {
      ++ran;
      released.wait();
    })) << i;
  }
  EXPECT_TRUE(waitFor([&] { return ran.load() == 2; }, 10));
  EXPECT_FALSE(workers.post([] {}));  // every thread busy
  release.set_value();

  // Once the long tasks ended their share is free again, and idle threads serve either kind.
  ASSERT_TRUE(waitFor([&] { return workers.post([&] { ++ran; }, Kind::Long); }));
  EXPECT_TRUE(waitFor([&] { return ran.load() == 3; }));
  EXPECT_LE(workers.threadCount(), 6u);
}

}  // namespace
}  // namespace zq
