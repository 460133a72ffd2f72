// The watchdog fires each deadline once, never after a disarm, and a disarm
// waits for an action under way; the cancel helpers stay within their cap.
#include "models/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ordanix::models {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Cond>
bool WaitFor(Cond cond, Clock::duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (cond()) return true;
  }
  return cond();
}

TEST(Watchdog, FiresDueDeadlinesInOrderAndNeverADisarmedOne) {
  Watchdog dog;
  std::mutex mu;  // guards order
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  const auto now = Clock::now();
  // Armed out of order; the one disarmed in time never runs.
  auto late = dog.Arm(now + 300ms, record(3));
  auto early = dog.Arm(now + 50ms, record(1));
  auto never = dog.Arm(now + 150ms, record(99));
  auto middle = dog.Arm(now + 200ms, record(2));
  EXPECT_FALSE(never.Disarm());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }, 30s));
  EXPECT_TRUE(early.Disarm());
  EXPECT_TRUE(middle.Disarm());
  EXPECT_TRUE(late.Disarm());
  EXPECT_FALSE(late.Disarm());  // once only
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Watchdog, DisarmWaitsForAnActionUnderWay) {
  Watchdog dog;
  std::atomic<bool> started{false}, finished{false};
  auto w = dog.Arm(Clock::now(), [&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 30s));
  EXPECT_TRUE(w.Disarm());
  EXPECT_TRUE(finished);  // the caller may now free what the action used
}

TEST(Cancels, AtMostTheCapRunAndTheRestAreDropped) {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  auto blocked = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    ++ran;
  };
  for (int i = 0; i < kMaxCancelsInFlight; ++i) ASSERT_TRUE(StartCancel(blocked)) << i;
  EXPECT_EQ(CancelsInFlight(), kMaxCancelsInFlight);
  EXPECT_FALSE(StartCancel([&] { ran += 100; }));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([] { return CancelsInFlight() == 0; }, 30s));
  EXPECT_EQ(ran, kMaxCancelsInFlight);
  EXPECT_TRUE(StartCancel([&] { ++ran; }));  // room again
  ASSERT_TRUE(WaitFor([&] { return ran == kMaxCancelsInFlight + 1; }, 30s));
}

}  // namespace
}  // namespace ordanix::models
