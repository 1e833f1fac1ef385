#include "support/memory_budget.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zq {
namespace {

using namespace std::chrono_literals;

// Shares are handed out in the order asked: a small one that would fit does not pass a larger one
// waiting before it, and each is taken only once what is held leaves room.
TEST(MemoryBudget, SharesAreTakenInTurnAndWithinTheTotal) {
  MemoryBudget budget(10);
  auto first = budget.acquire(6, 1s);
  ASSERT_TRUE(first);
  std::atomic<bool> largeTaken{false}, smallTaken{false}, done{false};
  std::thread large([&] {
    auto grant = budget.acquire(6, 60s);
    largeTaken = grant.has_value();
    testing::waitFor([&] { return done.load(); }, 60);
  });
  ASSERT_TRUE(testing::waitFor([&] { return budget.waiting() == 1; }, 10));
  // 2 would fit beside the 6 held, but the 6 asked first.
  std::thread small([&] {
    auto grant = budget.acquire(2, 60s);
    smallTaken = grant.has_value();
    testing::waitFor([&] { return done.load(); }, 60);
  });
  ASSERT_TRUE(testing::waitFor([&] { return budget.waiting() == 2; }, 10)) << "a share was taken out of turn";
  EXPECT_EQ(budget.held(), 6u);
  EXPECT_FALSE(largeTaken || smallTaken);
  first.reset();
  EXPECT_TRUE(testing::waitFor([&] { return largeTaken && smallTaken; }, 10));
  EXPECT_EQ(budget.held(), 8u);
  done = true;
  large.join();
  small.join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, AShareLargerThanTheTotalRunsAlone) {
  MemoryBudget budget(10);
  auto whole = budget.acquire(25, 1s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), 25u);
  // Nothing fits beside it: a request gives up once its patience is spent.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.acquire(1, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(budget.waiting(), 0u);
  whole->release();
  EXPECT_EQ(budget.held(), 0u);
  // One who gave up does not block those behind it.
  auto again = budget.acquire(10, 1s);
  EXPECT_TRUE(again);
  auto none = budget.acquire(1, 1ms);
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace zq
