// The descriptor budget: its bound under concurrent takers, arrival order,
// waits cut by a deadline or a stop (also for a taker at the head of the queue),
// leases given back once; and the share of the descriptor limit.
#include "runtime/fd_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ordanix {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `n` takers are queued.
bool WaitForWaiting(const DescriptorBudget& b, size_t n) {
  const auto until = Clock::now() + 10s;
  while (b.Waiting() != n) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DescriptorBudget, ConcurrentTakersNeverHoldMoreThanTheCapacity) {
  DescriptorBudget budget(3);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto lease = budget.Acquire(1 + (t + i) % 2, Ctx::Background());
        ASSERT_TRUE(lease);
        const int now = holding.fetch_add(static_cast<int>(lease->Count())) + static_cast<int>(lease->Count());
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(static_cast<int>(lease->Count()));
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(budget.Peak(), 3u);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(DescriptorBudget, TakersAreServedInArrivalOrder) {
  DescriptorBudget budget(1);
  auto held = budget.Acquire(1, Ctx::Background());
  ASSERT_TRUE(held);
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread> takers;
  for (int i = 0; i < 5; ++i) {
    takers.emplace_back([&, i] {
      auto lease = budget.Acquire(1, Ctx::WithTimeout(20s));
      ASSERT_TRUE(lease);
      std::lock_guard guard(lock);
      order.push_back(i);
    });
    ASSERT_TRUE(WaitForWaiting(budget, static_cast<size_t>(i + 1)));  // queued before the next one comes
  }
  held->Reset();
  for (auto& t : takers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DescriptorBudget, WaitsEndAtTheirContext) {
  DescriptorBudget budget(2);
  auto held = budget.Acquire(2, Ctx::Background());
  ASSERT_TRUE(held);

  const auto began = Clock::now();
  auto late = budget.Acquire(1, Ctx::WithTimeout(100ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Kind(), ErrorKind::kTimeout);
  EXPECT_GE(Clock::now() - began, 100ms);

  std::stop_source stop;
  std::optional<Result<DescriptorBudget::Lease>> stopped;
  std::thread waiter([&] { stopped.emplace(budget.Acquire(1, Ctx::WithStop(stop.get_token()))); });
  ASSERT_TRUE(WaitForWaiting(budget, 1));
  stop.request_stop();
  waiter.join();
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().Text(), "context canceled");

  // Neither left anything taken or queued behind.
  EXPECT_EQ(budget.InUse(), 2u);
  EXPECT_EQ(budget.Waiting(), 0u);
  held->Reset();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_TRUE(budget.Acquire(2, Ctx::WithTimeout(1s)));
}

TEST(DescriptorBudget, ALargeTakerAtTheHeadHoldsBackSmallOnesUntilItGivesUp) {
  DescriptorBudget budget(4);
  auto held = budget.Acquire(2, Ctx::Background());
  ASSERT_TRUE(held);
  std::optional<Result<DescriptorBudget::Lease>> large, small;
  std::thread first([&] { large.emplace(budget.Acquire(4, Ctx::WithTimeout(300ms))); });
  ASSERT_TRUE(WaitForWaiting(budget, 1));
  std::thread second([&] { small.emplace(budget.Acquire(1, Ctx::WithTimeout(20s))); });
  ASSERT_TRUE(WaitForWaiting(budget, 2));
  // Two are free, enough for the small one, yet it waits its turn.
  first.join();
  ASSERT_FALSE(*large);
  second.join();
  ASSERT_TRUE(*small);  // served as soon as the head left
  EXPECT_EQ(budget.InUse(), 3u);
}

TEST(DescriptorBudget, LeasesGiveBackOnceAndLargeAsksAreCapped) {
  DescriptorBudget budget(3);
  {
    auto a = budget.Acquire(2, Ctx::Background());
    ASSERT_TRUE(a);
    DescriptorBudget::Lease moved = std::move(*a);
    DescriptorBudget::Lease again;
    again = std::move(moved);
    EXPECT_EQ(again.Count(), 2u);
    EXPECT_EQ(budget.InUse(), 2u);
  }
  EXPECT_EQ(budget.InUse(), 0u);
  // More than the capacity would never be granted: the whole capacity is.
  auto all = budget.Acquire(10, Ctx::WithTimeout(1s));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Count(), 3u);
  EXPECT_EQ(DescriptorBudget(0).Capacity(), 1u);
}

TEST(DescriptorBudget, ProbeShareLeavesTheRestOfTheDaemonItsRoom) {
  struct Case {
    size_t limit, share;
  } cases[] = {
      {0, 16}, {256, 16}, {1024, 16}, {1100, 76}, {2048, 1024}, {4096, 2048}, {20000, 10000}, {1048576, 524288},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeShare(c.limit), c.share) << c.limit;
    if (c.limit > 2048) {
      EXPECT_GE(c.limit - ProbeShare(c.limit), 1024u) << c.limit;
    }
  }
  EXPECT_GT(DescriptorLimit(), 0u);
}

}  // namespace
}  // namespace ordanix
