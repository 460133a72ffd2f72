// The scheduler loop with the job's work stood in: the pool and queue cannot
// deadlock, a running resource is skipped and runs again, the pool follows the
// plan count, an added plan wakes the loop; plan bounds; runner command and URL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "cronctl/plan.h"
#include "cronctl/runners.h"
#include "cronctl/scheduler.h"
#include "log/logger.h"
#include "support/thread_start.h"

namespace ordanix::cronctl {
namespace {

using namespace std::chrono_literals;

class LogFile {
 public:
  LogFile() {
    char tmpl[] = "/tmp/ordanix-sched-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log::Rotation r;
    r.file = dir_ + "/ordanix.log";
    log::SetForTesting(log::NewLogger("ordanix", log::Level::Debug, r, false, true));
  }
  ~LogFile() {
    log::SetForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::vector<nlohmann::json> WithMsg(const std::string& msg) const {
    std::ifstream in(dir_ + "/ordanix.log");
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::string dir_;
};

void Settings(int64_t maxPool) {
  config::Config c;
  c.Cron.MaxPoolSize = maxPool;
  config::Publish(c);
}

std::shared_ptr<JobSchedulePlan> Plan(const std::string& uuid, std::chrono::seconds every,
                                      WallClock::time_point next) {
  auto p = std::make_shared<JobSchedulePlan>();
  p->CcUUID = "cc-1";
  models::Res r;
  r.ObjUUID = uuid;
  r.ObjName = "name-" + uuid;
  r.ObjType = 3;
  p->Res = std::make_shared<const models::Res>(r);
  p->Every = runtime::Schedule::Every(every);
  p->NextTime = next;
  return p;
}

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(SchedulerTest, PoolOfOneAndQueueOfOneDoNotDeadlockUnderManyPlans) {
  Settings(1);
  std::atomic<int> ran{0};
  SchedulerOptions o;
  o.resultCapacity = 1;
  o.initialPool = 1;
  o.work = [&](const JobExecuteInfo&, const std::stop_token&) { ran.fetch_add(1); };
  Scheduler s(nullptr, o);
  constexpr int kPlans = 300;
  for (int i = 0; i < kPlans; ++i) s.StorePlan("obj-" + std::to_string(i), Plan("obj-" + std::to_string(i), 1s, WallClock::now()));
  ASSERT_TRUE(s.Start());
  // Every plan runs at least once, and the results of all the jobs are taken.
  EXPECT_TRUE(WaitFor([&] { return s.ResultsTaken() >= 2u * kPlans; }, 120s))
      << "started " << s.JobsStarted() << " taken " << s.ResultsTaken();
  EXPECT_EQ(s.PoolCapacity(), 1u);
  s.Stop();
  EXPECT_GE(ran.load(), 2 * kPlans);
  EXPECT_LE(s.ResultsTaken(), s.JobsStarted());
}

TEST(SchedulerTest, JobHandedOverAheadStartsAtItsDueTimeNeverBefore) {
  Settings(1500);
  std::mutex mu;
  std::vector<WallClock::time_point> starts;
  SchedulerOptions o;
  o.lead = 300ms;
  o.work = [&](const JobExecuteInfo&, const std::stop_token&) {
    std::lock_guard lock(mu);
    starts.push_back(WallClock::now());
  };
  Scheduler s(nullptr, o);
  // Due on a whole second at least a second away, as every run after the first is.
  const auto due = std::chrono::ceil<std::chrono::seconds>(WallClock::now()) + 1s;
  auto plan = Plan("obj-1", 9s, due);
  s.StorePlan("obj-1", plan);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return !starts.empty();
      },
      30s));
  {
    std::lock_guard planLock(plan->mu);
    EXPECT_EQ(plan->NextTime, due + 9s);
  }
  s.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_GE(starts[0], due) << "the body waits for the due time";
  EXPECT_EQ(s.StartLateness().jobs.load(), 1u);
}

TEST(SchedulerTest, StopEndsAJobWaitingForItsDueTimeWithoutRunningIt) {
  Settings(1500);
  std::atomic<int> ran{0};
  SchedulerOptions o;
  o.lead = 20s;  // handed over at once, due 15 s later
  o.work = [&](const JobExecuteInfo&, const std::stop_token&) { ran.fetch_add(1); };
  auto s = std::make_unique<Scheduler>(nullptr, o);
  s->StorePlan("obj-1", Plan("obj-1", 9s, WallClock::now() + 15s));
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(WaitFor([&] { return s->JobsStarted() >= 1; }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  s->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(ran.load(), 0);
}

TEST(SchedulerTest, RunningResourceDueWithinTheLeadIsDecidedAtItsDueTime) {
  // The first job still runs when the second falls within the lead; it ends
  // before the second's due time, so the second runs (no skip), as it would if
  // the loop had looked only at the due time.
  Settings(1500);
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  std::atomic<WallClock::rep> secondStarted{0};
  SchedulerOptions o;
  o.lead = 800ms;
  o.work = [&](const JobExecuteInfo&, const std::stop_token& stop) {
    const int n = ran.fetch_add(1);
    if (n == 0) {
      while (!release && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
    } else if (n == 1) {
      secondStarted = WallClock::now().time_since_epoch().count();
    }
  };
  Scheduler s(nullptr, o);
  auto plan = Plan("obj-1", 1s, WallClock::now());
  s.StorePlan("obj-1", plan);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }, 10s));
  WallClock::time_point second;
  {
    std::lock_guard lock(plan->mu);
    second = plan->NextTime;
  }
  std::this_thread::sleep_until(second - 500ms);
  release = true;
  // Whether the loop had the first job's result before the second's due time:
  // only then does the test say what the loop must decide (on a loaded machine
  // the worker can hand it in late, and the skip is then right).
  std::this_thread::sleep_until(second - 50ms);
  const bool resultInBeforeDue = s.ResultsTaken() >= 1;
  ASSERT_TRUE(WaitFor([&] { return ran.load() >= 2; }, 10s));
  s.Stop();
  if (resultInBeforeDue) {
    // The second slot's job ran: the run after the first began before the
    // third slot was due. (A skip counted later may be the third slot's, if
    // the second's result is handed in late; that one is not this test's.)
    EXPECT_LT(WallClock::time_point(WallClock::duration(secondStarted.load())), second + 1s);
  }
}

TEST(SchedulerTest, JobLongerThanItsPeriodIsSkippedThenRunsAgain) {
  Settings(1500);
  LogFile logs;
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  SchedulerOptions o;
  o.work = [&](const JobExecuteInfo&, const std::stop_token& stop) {
    if (ran.fetch_add(1) == 0) {
      while (!release && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
    }
  };
  Scheduler s(nullptr, o);
  s.StorePlan("obj-1", Plan("obj-1", 1s, WallClock::now()));
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitFor([&] { return s.JobsSkipped() >= 2; }, 30s));
  EXPECT_EQ(ran.load(), 1);
  auto skips = logs.WithMsg(">>> skip update state , running obj");
  ASSERT_FALSE(skips.empty());
  EXPECT_EQ(skips[0]["uuid"], "obj-1");
  EXPECT_EQ(skips[0]["name"], "name-obj-1");
  release = true;
  EXPECT_TRUE(WaitFor([&] { return ran.load() >= 2; }, 30s));
  s.Stop();
  EXPECT_FALSE(logs.WithMsg("[updateState] update state done").empty());
}

// The bound comes from the settings source the scheduler was handed, read at
// every wake-up: a reload resizes the pool without a restart.
TEST(SchedulerTest, PoolBoundIsReadFromItsSettingsAtEachWakeUp) {
  Settings(1500);  // what the process-wide configuration says: not this scheduler's
  std::mutex mu;   // guards current
  auto current = std::make_shared<config::Config>();
  current->Cron.MaxPoolSize = 5;
  SchedulerOptions o;
  o.settings = [&]() -> config::ConfigPtr {
    std::lock_guard lock(mu);
    return current;
  };
  Scheduler s(nullptr, o);
  const auto later = WallClock::now() + 1h;
  for (int i = 0; i < 10; ++i) s.StorePlan("o" + std::to_string(i), Plan("o" + std::to_string(i), 9s, later));
  (void)s.TrySchedule();
  EXPECT_EQ(s.PoolCapacity(), 5u);
  {
    auto reloaded = std::make_shared<config::Config>(*current);
    reloaded->Cron.MaxPoolSize = 8;
    std::lock_guard lock(mu);
    current = std::move(reloaded);
  }
  (void)s.TrySchedule();
  EXPECT_EQ(s.PoolCapacity(), 8u);
}

TEST(SchedulerTest, PoolFollowsPlanCountUpToTheBound) {
  struct Case {
    int plans;
    int64_t maxPool;
    std::size_t want;
  } cases[] = {{0, 1500, 3}, {2000, 1500, 1500}, {10, 1500, 13}, {10, 0, 1}, {10, -4, 1}};
  for (const auto& c : cases) {
    Settings(c.maxPool);
    Scheduler s(nullptr);
    const auto later = WallClock::now() + 1h;
    for (int i = 0; i < c.plans; ++i) s.StorePlan("o" + std::to_string(i), Plan("o" + std::to_string(i), 9s, later));
    auto wait = s.TrySchedule();
    EXPECT_EQ(s.PoolCapacity(), c.want) << c.plans << " plans, max " << c.maxPool;
    if (c.plans == 0) {
      EXPECT_EQ(wait, std::chrono::nanoseconds(1s));
    } else {
      EXPECT_GT(wait, std::chrono::nanoseconds(59min));
      EXPECT_LE(wait, std::chrono::nanoseconds(1h));
    }
  }
}

TEST(SchedulerTest, DuePlanAdvancesToWholeSecondAndAddedPlanWakesTheLoop) {
  Settings(1500);
  std::atomic<int> ran{0};
  SchedulerOptions o;
  o.work = [&](const JobExecuteInfo& job, const std::stop_token&) {
    EXPECT_EQ(job.CcUUID, "cc-1");
    ran.fetch_add(1);
  };
  Scheduler s(nullptr, o);
  s.StorePlan("far", Plan("far", 9s, WallClock::now() + 1h));
  ASSERT_TRUE(s.Start());
  std::this_thread::sleep_for(200ms);
  const auto before = WallClock::now();
  auto plan = Plan("soon", 9s, before - 400ms);
  s.StorePlan("soon", plan);
  // The loop was sleeping for an hour: only the wake on the added plan runs it.
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }, 5s));
  s.Stop();
  std::lock_guard lock(plan->mu);
  const auto sub = plan->NextTime.time_since_epoch() % std::chrono::seconds(1);
  EXPECT_EQ(sub.count(), 0);
  EXPECT_GT(plan->NextTime, before + 8s);
  EXPECT_LE(plan->NextTime, WallClock::now() + 9s);
}

TEST(PlanBoundsTest, PauseBoundAndClamp) {
  struct Case {
    int64_t maxStartUp;
    std::size_t resources;
    int64_t bound, clamped;
  } cases[] = {{30000, 3000, 10, 10}, {30000, 30000, 1, 10}, {30000, 10, 3000, 1000}, {30000, 100, 300, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(PauseBoundMs(c.maxStartUp, c.resources), c.bound) << c.resources;
    EXPECT_EQ(PausePerPlan(c.bound).count(), c.clamped) << c.resources;
  }
  for (int64_t t : {2, 5}) EXPECT_FALSE(HasPlan(t));
  for (int64_t t : {0, 1, 3, 16, 21, 99}) EXPECT_TRUE(HasPlan(t));
  for (int64_t t : {0, 1, 16, 21}) EXPECT_TRUE(HasRuleLists(t));
  for (int64_t t : {3, 4, 99}) EXPECT_FALSE(HasRuleLists(t));
}

TEST(RunnerTextTest, UrlAndCommandCarryTheState) {
  config::Config c;
  c.Cron.Protocol = "https";
  c.Cron.TaskServer = "console.local";
  c.Cron.TaskPort = 9443;
  EXPECT_EQ(StateURL(c, "obj-1", true, "cc-9"),
            "https://console.local:9443/cron/update_state/obj-1/node_status/1/params_placeholder/cc_uuid/cc-9");
  EXPECT_EQ(StateURL(c, "obj-1", false, "cc-9"),
            "https://console.local:9443/cron/update_state/obj-1/node_status/0/params_placeholder/cc_uuid/cc-9");
  // An IPv6 console goes in brackets.
  for (const char* server : {"::1", "[::1]"}) {
    c.Cron.TaskServer = server;
    EXPECT_EQ(StateURL(c, "obj-1", true, "cc-9"),
              "https://[::1]:9443/cron/update_state/obj-1/node_status/1/params_placeholder/cc_uuid/cc-9");
  }
  EXPECT_EQ(StateArguments("/w/app/cron", "obj 1", false, "cc-9"),
            (std::vector<std::string>{"/w/app/cron/index.php", "cron", "update_state", "obj 1", "node_status", "0",
                                      "params_placeholder", "cc_uuid", "cc-9"}));
  EXPECT_EQ(StateArguments("/e", "o", true, "c")[5], "1");
}

TEST(SchedulerTest, ALoopThreadThatCannotBeMadeIsAnErrorOfStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  const int code = ordanix::testing::StartWithoutRoomForAThread([] {
    Scheduler s(nullptr);
    return s.Start();
  });
  if (code == ordanix::testing::kStartSucceeded) GTEST_SKIP() << "the limit left room for a thread here";
  EXPECT_EQ(code, ordanix::testing::kStartReturnedError) << "3: the exception left Start";
#endif
}

}  // namespace
}  // namespace ordanix::cronctl
