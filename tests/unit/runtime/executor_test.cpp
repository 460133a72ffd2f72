// The elastic executor, the bounded pool and the bounded queue.
#include "runtime/executor.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/runtime_counts.h"

namespace ordanix::runtime {
namespace {

using namespace std::chrono_literals;
using ordanix::testing::Eventually;
using ordanix::testing::ThreadCount;
using ordanix::testing::ThreadCountSettlesAt;

// Blocks tasks until opened; counts how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, maxInside = 0, entered = 0;

  // False when the gate stayed shut for 30 s (a task queued behind a blocked one).
  bool Pass(int openWhenInside = 0) {
    std::unique_lock lock(mu);
    ++entered;
    maxInside = std::max(maxInside, ++inside);
    if (openWhenInside && inside >= openWhenInside) open = true;
    cv.notify_all();
    bool ok = cv.wait_for(lock, 30s, [&] { return open; });
    --inside;
    return ok;
  }
  int Max() {
    std::lock_guard lock(mu);
    return maxInside;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return inside >= n; });
  }
};

TEST(Executor, BurstStartsEveryTaskAtOnce) {
  // Each task waits until all are inside: a task queued behind a busy worker
  // would keep the gate shut.
  constexpr int kTasks = 2000;
  Executor ex({.stackSize = 256 * 1024, .idleTimeout = 60s});
  Gate gate;
  std::atomic<int> failed{0};
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(ex.Submit([&] { failed += gate.Pass(kTasks) ? 0 : 1; })) << i;
  ex.Stop();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(gate.Max(), kTasks);
  EXPECT_EQ(ex.Threads(), 0u);
}

TEST(Executor, SubmitAllStartsEveryTaskAtOnceOnWarmAndNewThreads) {
  // Warm 64 workers, then hand over 96 tasks that each wait until all are inside:
  // 64 go to the idle workers (woken from one another), 32 need threads of their own.
  constexpr int kWarm = 64, kTasks = 96;
  Executor ex({.idleTimeout = 60s});
  {
    Gate warm;
    for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(ex.Submit([&] { warm.Pass(kWarm); }));
    ASSERT_TRUE(Eventually([&] { return ex.Idle() == static_cast<std::size_t>(kWarm); }));
  }
  Gate gate;
  std::atomic<int> failed{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.emplace_back([&] { failed += gate.Pass(kTasks) ? 0 : 1; });
  ASSERT_TRUE(ex.SubmitAll(tasks));
  EXPECT_TRUE(tasks.empty());
  ASSERT_TRUE(Eventually([&] { return ex.Idle() == static_cast<std::size_t>(kTasks); }));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(gate.Max(), kTasks);
  EXPECT_EQ(ex.Threads(), static_cast<std::size_t>(kTasks));

  ex.Stop();
  std::vector<std::function<void()>> late(3, [] {});
  auto refused = ex.SubmitAll(late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(late.size(), 3u) << "tasks not started must stay with the caller";
}

TEST(Executor, ThreadsHaveTheConfiguredStack) {
  pthread_attr_t defaults;
  std::size_t defaultSize = 0;
  pthread_getattr_default_np(&defaults);
  pthread_attr_getstacksize(&defaults, &defaultSize);
  pthread_attr_destroy(&defaults);
  std::size_t previous = 0;
  for (std::size_t want : {std::size_t{128 * 1024}, std::size_t{1024 * 1024}}) {
    Executor ex({.stackSize = want});
    std::promise<std::size_t> got;
    ASSERT_TRUE(ex.Submit([&] {
      pthread_attr_t attr;
      std::size_t size = 0;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      got.set_value(size);
    }));
    std::size_t size = got.get_future().get();
    // Sanitizers add room of their own; the setting must still show.
    EXPECT_GE(size, want);
    EXPECT_GT(size, previous) << "a larger setting gave no larger stack";
    if (want < defaultSize / 4) {
      EXPECT_LT(size, defaultSize) << "the default stack, not " << want;
    }
    previous = size;
  }
}

TEST(Executor, ReusesAnIdleWorkerAndEndsItWhenIdle) {
  int before = ordanix::testing::ThreadBaseline();
  Executor ex({.idleTimeout = 200ms});
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> id;
    ASSERT_TRUE(ex.Submit([&] { id.set_value(std::this_thread::get_id()); }));
    ids.insert(id.get_future().get());
    // The worker counts as idle only after the task returned.
    ASSERT_TRUE(Eventually([&] { return ex.Idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ex.Threads(), 1u);
  ASSERT_TRUE(Eventually([&] { return ex.Threads() == 0; })) << "the idle worker never ended";
  // A task after the time-out gets a fresh thread.
  std::promise<void> ran;
  ASSERT_TRUE(ex.Submit([&] { ran.set_value(); }));
  ran.get_future().get();
  ex.Stop();
  EXPECT_TRUE(ThreadCountSettlesAt(before)) << ThreadCount();
}

TEST(Executor, StopWaitsForRunningTasksAndRefusesNewOnes) {
  int before = ordanix::testing::ThreadBaseline();
  std::atomic<int> finished{0};
  Gate gate;
  {
    Executor ex;
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(ex.Submit([&] {
        std::this_thread::sleep_for(100ms);
        finished++;
      }));
    ex.Stop();
    EXPECT_EQ(finished.load(), 8);
    auto refused = ex.Submit([] {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Kind(), ErrorKind::kUnavailable);
    ex.Stop();  // twice is fine
  }
  EXPECT_TRUE(ThreadCountSettlesAt(before)) << ThreadCount();
}

TEST(BoundedPool, RunsAtMostCapacityAtOnce) {
  BoundedPool pool({.capacity = 3, .idleTimeout = 12s});
  Gate gate;
  std::atomic<int> done{0};
  std::thread opener([&] {
    gate.WaitInside(3);
    std::this_thread::sleep_for(50ms);  // give a fourth task the chance to get in wrongly
    gate.Open();
  });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); done++; }, Ctx::Background()));
  opener.join();
  pool.Stop();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(gate.Max(), 3);
}

TEST(BoundedPool, FullPoolWaitEndsWithTheContext) {
  BoundedPool pool({.capacity = 1});
  Gate gate;
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }, Ctx::Background()));
  ASSERT_TRUE(gate.WaitInside(1));

  auto timedOut = pool.Submit([] {}, Ctx::WithTimeout(100ms));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Kind(), ErrorKind::kTimeout);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto canceled = pool.Submit([] {}, Ctx::WithStop(stop.get_token()));
  stopper.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "context canceled");
  gate.Open();
}

TEST(BoundedPool, ResizeChangesWhatRunsAtOnce) {
  BoundedPool pool({.capacity = 1, .idleTimeout = 100ms});
  Gate first;
  ASSERT_TRUE(pool.Submit([&] { first.Pass(); }, Ctx::Background()));
  ASSERT_TRUE(first.WaitInside(1));

  // A waiting submitter gets in when the capacity grows.
  std::promise<void> secondRan;
  std::thread submitter([&] { ASSERT_TRUE(pool.Submit([&] { secondRan.set_value(); }, Ctx::Background())); });
  EXPECT_EQ(secondRan.get_future().wait_for(100ms), std::future_status::timeout);
  pool.Resize(2);
  EXPECT_EQ(pool.Capacity(), 2u);
  submitter.join();
  first.Open();

  // Shrunk to one: surplus workers end, and tasks run one at a time.
  pool.Resize(0);
  EXPECT_EQ(pool.Capacity(), 1u);
  Gate after;
  std::thread opener([&] {
    after.WaitInside(1);
    std::this_thread::sleep_for(50ms);
    after.Open();
  });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { after.Pass(); }, Ctx::Background()));
  opener.join();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  EXPECT_EQ(after.Max(), 1);
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 0; })) << "idle workers did not end";
}

TEST(BoundedPool, SubmitOrWakeDrainsAFullResultQueue) {
  // Two workers, a queue of two: plain Submit would leave workers blocked on the full
  // queue and the submitter blocked on the full pool.
  constexpr int kJobs = 50;
  // The queue outlives the pool: a worker may still be inside Push (waking the
  // loop) after its item was taken, and the pool's Stop waits for it.
  BoundedQueue<int> results(2);
  BoundedPool pool({.capacity = 2});
  auto run = std::async(std::launch::async, [&] {
    std::vector<int> got;
    for (int i = 0; i < kJobs; ++i) {
      std::function<void()> job = [&, i] { (void)results.Push(i, Ctx::Background()); };
      for (;;) {
        auto how = pool.SubmitOrWake(job, results, Ctx::WithTimeout(30s));
        if (!how) return got;  // a deadlock ran into the time-out
        if (*how == SubmitOutcome::kSubmitted) break;
        EXPECT_TRUE(job) << "a task not taken must be left to the caller";
        while (auto r = results.TryPop()) got.push_back(*r);
      }
    }
    while (got.size() < kJobs) {
      auto r = results.Pop(Ctx::WithTimeout(30s));
      if (!r) break;
      got.push_back(*r);
    }
    return got;
  });
  auto got = run.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kJobs));
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BoundedPool, SubmitOrWakePrefersRoomAndReturnsAtOnceWhenFullAndReady) {
  BoundedPool pool({.capacity = 1});
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TryPush(1));
  std::promise<void> ran;
  std::function<void()> job = [&] { ran.set_value(); };
  auto how = pool.SubmitOrWake(job, q, Ctx::Background());
  ASSERT_TRUE(how);
  EXPECT_EQ(*how, SubmitOutcome::kSubmitted);
  ran.get_future().get();

  Gate gate;
  ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }, Ctx::Background()));
  ASSERT_TRUE(gate.WaitInside(1));
  std::function<void()> other = [] {};
  how = pool.SubmitOrWake(other, q, Ctx::WithTimeout(10s));
  ASSERT_TRUE(how);
  EXPECT_EQ(*how, SubmitOutcome::kWatchReady);
  EXPECT_TRUE(other);
  gate.Open();
}

TEST(BoundedQueue, OrderAndBoundedWaits) {
  BoundedQueue<std::string> q(2);
  ASSERT_TRUE(q.Push("a", Ctx::Background()));
  ASSERT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  auto full = q.Push("c", Ctx::WithTimeout(50ms));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(*q.Pop(Ctx::Background()), "a");
  EXPECT_EQ(*q.TryPop(), "b");
  EXPECT_FALSE(q.TryPop());
  EXPECT_EQ(q.Size(), 0u);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto empty = q.Pop(Ctx::WithStop(stop.get_token()));
  stopper.join();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "context canceled");

  // A blocked pusher gets in once an item is taken.
  ASSERT_TRUE(q.TryPush("x"));
  ASSERT_TRUE(q.TryPush("y"));
  auto pusher = std::async(std::launch::async, [&] { return q.Push("z", Ctx::WithTimeout(30s)).has_value(); });
  EXPECT_EQ(*q.Pop(Ctx::Background()), "x");
  EXPECT_TRUE(pusher.get());
  EXPECT_EQ(*q.TryPop(), "y");
  EXPECT_EQ(*q.TryPop(), "z");
}

TEST(Runtime, PoolAndExecutorLeaveNoThreadBehind) {
  int before = ordanix::testing::ThreadBaseline();
  {
    Executor ex({.stackSize = 128 * 1024});
    BoundedPool pool({.capacity = 8});
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(ex.Submit([] { std::this_thread::sleep_for(1ms); }));
      ASSERT_TRUE(pool.Submit([] { std::this_thread::sleep_for(1ms); }, Ctx::Background()));
    }
    EXPECT_GT(ThreadCount(), before);
  }
  EXPECT_TRUE(ThreadCountSettlesAt(before)) << ThreadCount();
}

}  // namespace
}  // namespace ordanix::runtime
