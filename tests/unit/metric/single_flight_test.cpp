// Overlapping scrapes and their bounds without any network: a collection shared
// by its waiters, given up when the last one leaves, and a gather that answers
// by its deadline without the collectables still at work.
#include "metric/collector/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "telemetry/metrics_registry.h"

namespace ordanix::metric::collector {
namespace {

using namespace std::chrono_literals;

TEST(SingleFlight, WaitersShareOneCollectionAndTheNextStartsAfresh) {
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  SingleFlight flight([&](const Ctx&) {
    int n = ++runs;
    released.wait();
    return "run " + std::to_string(n);
  });
  std::vector<std::future<Result<std::string>>> waiters;
  for (int i = 0; i < 20; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return flight.Do(Ctx::WithTimeout(10s), 10s); }));
  for (int i = 0; i < 500 && runs == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // the others join meanwhile
  release.set_value();
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "run 1");
  }
  EXPECT_EQ(runs, 1);
  auto next = flight.Do(Ctx::WithTimeout(10s), 10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "run 2");
  EXPECT_EQ(flight.Started(), 2u);
}

TEST(SingleFlight, TheLastWaiterLeavingStopsTheCollection) {
  std::promise<Clock::duration> stoppedAfter;
  SingleFlight flight([&](const Ctx& ctx) {
    auto begin = Clock::now();
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    stoppedAfter.set_value(Clock::now() - begin);
    return std::string(ctx.Stopped() ? "stopped" : "expired");
  });
  auto r = flight.Do(Ctx::WithTimeout(200ms), 30s);
  EXPECT_FALSE(r);
  auto f = stoppedAfter.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the collection ran on for nobody";
  EXPECT_LT(f.get(), 5s);
}

// A collectable that ignores every bound (a call with its own long time-out).
class Stuck : public prometheus::Collectable {
 public:
  explicit Stuck(std::shared_future<void> until) : until_(std::move(until)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    until_.wait();
    return {};
  }

 private:
  std::shared_future<void> until_;
};

class Quick : public telemetry::BoundedCollectable {
 public:
  std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const override {
    prometheus::MetricFamily f;
    f.name = ctx.deadline ? "quick_bounded" : "quick_unbounded";
    f.type = prometheus::MetricType::Gauge;
    f.metric.emplace_back();
    f.metric.back().gauge.value = 1;
    return {f};
  }
};

TEST(RegistryGather, ADeadlineAnswersWithoutWhatIsStillAtWork) {
  std::promise<void> release;
  telemetry::Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Stuck>(release.get_future().share())));
  ASSERT_TRUE(registry.Register(std::make_shared<Quick>()));
  auto begin = Clock::now();
  auto families = registry.Gather(Ctx::WithTimeout(300ms));
  auto took = Clock::now() - begin;
  EXPECT_LT(took, 3s);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "quick_bounded");
  release.set_value();
  // Without a deadline every collectable is waited for.
  auto all = registry.Gather();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "quick_unbounded");
}

}  // namespace
}  // namespace ordanix::metric::collector
