/*
 * Checks the random pause between tenants: how its upper bound is worked out, that draws stay
 * below it, and that a stop request ends a wait early.
 */
#include "cronctl/pause.h"

#include <gtest/gtest.h>

#include <thread>

namespace ordanix::cronctl {
namespace {

TEST(PauseBoundTest, IntervalOverTenantsPlusOneAtLeast100) {
  struct Case {
    int64_t interval;
    std::size_t tenants;
    int64_t want;
  } cases[] = {
      {10000, 0, 10000}, {10000, 1, 5000}, {10000, 10, 909}, {10000, 98, 101},
      {10000, 99, 100},  {10000, 100, 100}, {10000, 200, 100}, {0, 3, 100}, {-5000, 1, 100},
  };
  for (const auto& c : cases) {
    // Integer division, then a floor of 100: 10000 / (10 + 1) = 909, while 10000 / 201 = 49 is
    // raised to 100, as are zero and negative intervals.
    EXPECT_EQ(PauseBound(c.interval, c.tenants).count(), c.want) << c.interval << " / " << c.tenants;
  }
}

TEST(PauseTest, RandomPauseStaysBelowItsBound) {
  EXPECT_EQ(RandomPause(std::chrono::milliseconds(0)).count(), 0);
  bool sawNonZero = false;
  for (int i = 0; i < 2000; ++i) {
    // The bound is exclusive, so 3 ms allows 0, 1 and 2.
    auto p = RandomPause(std::chrono::milliseconds(3)).count();
    ASSERT_GE(p, 0);
    ASSERT_LT(p, 3);
    sawNonZero |= p != 0;
  }
  EXPECT_TRUE(sawNonZero);
}

TEST(PauseTest, StopCutsThePause) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // False means the pause was cut short, true that it ran its full length; a default stop_token
  // can never be stopped.
  EXPECT_FALSE(PauseFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
  EXPECT_TRUE(PauseFor(std::chrono::milliseconds(1), std::stop_token()));
}

}  // namespace
}  // namespace ordanix::cronctl
