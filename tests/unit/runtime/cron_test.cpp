// Cron parsing errors, "@every" intervals, and the timer and schedulers running for real.
#include "runtime/cron.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/runtime_counts.h"

namespace ordanix::runtime {
namespace {

using namespace std::chrono_literals;
using ordanix::testing::Eventually;
using ordanix::testing::ThreadCount;
using ordanix::testing::ThreadCountSettlesAt;

// Checks cron parsing first, then runs real schedules against the wall clock. The scheduler tests
// build the same chain: an Executor supplies threads, a CronTimer built on it does the timing, and
// one or more CronSchedulers built on the timer hold the entries. Jobs run on executor threads, so
// they report back through atomics or a mutex-guarded Runs, and the test thread polls with
// Eventually instead of assuming exact timing. Before a test reads final counts it calls Stop,
// which must return only once that scheduler's runs have ended.
struct BadSpec {
  const char* spec;
  CronSyntax syntax;
};

TEST(ParseCron, RejectsMalformedSpecs) {
  const BadSpec cases[] = {
      {"", CronSyntax::kStandard},
      {"* * * *", CronSyntax::kStandard},
      {"* * * * * *", CronSyntax::kStandard},  // seconds only with the optional-seconds parser
      {"* * * * * * *", CronSyntax::kOptionalSeconds},
      {"60 * * * *", CronSyntax::kStandard},
      {"* 24 * * *", CronSyntax::kStandard},
      {"* * 0 * *", CronSyntax::kStandard},
      {"* * 32 * *", CronSyntax::kStandard},
      {"* * * 13 *", CronSyntax::kStandard},
      {"* * * * 8", CronSyntax::kStandard},
      {"60 * * * * *", CronSyntax::kOptionalSeconds},
      {"5-1 * * * *", CronSyntax::kStandard},
      {"*/0 * * * *", CronSyntax::kStandard},
      {"1/2/3 * * * *", CronSyntax::kStandard},
      {"1-2-3 * * * *", CronSyntax::kStandard},
      {"a * * * *", CronSyntax::kStandard},
      {"1,,2 * * * *", CronSyntax::kStandard},
      {"* * * foo *", CronSyntax::kStandard},
      {"* * * * sunday", CronSyntax::kStandard},
      {"-1 * * * *", CronSyntax::kStandard},
      {"@every", CronSyntax::kStandard},
      {"@every 5x", CronSyntax::kStandard},
      {"@every -", CronSyntax::kStandard},
      {"@every +-5s", CronSyntax::kStandard},
      {"@every 5s 6s", CronSyntax::kStandard},
      {"@every s", CronSyntax::kStandard},
      {"@fortnightly", CronSyntax::kStandard},
      {"@daily extra", CronSyntax::kStandard},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec, c.syntax);
    ASSERT_FALSE(s) << "accepted \"" << c.spec << "\"";
    EXPECT_EQ(s.error().Kind(), ErrorKind::kInvalidInput) << c.spec;
    // The message has to quote the spec as given, so that whoever reads the error can tell which
    // entry was refused.
    EXPECT_NE(s.error().Text().find(c.spec), std::string::npos) << s.error().Text();
  }
}

// The interval loses its fraction first and is then raised to at least one second: 2500ms becomes
// 2, while 999ms becomes 0 and then 1.
TEST(ParseCron, EveryIsCutToWholeSecondsAndAtLeastOne) {
  const std::pair<const char*, long> cases[] = {
      {"@every 10s", 10},    {"@every 2m", 120},   {"@every 6h", 21600}, {"@every 1h30m", 5400},
      {"@every 1.5s", 1},    {"@every 1.5m", 90},  {"@every 999ms", 1},  {"@every 2500ms", 2},
      {"@every 0s", 1},      {"@every 0", 1},      {"@every 1us", 1},    {"@every 90000000000ns", 90},
      // A negative push interval is below one second, hence one second; not refused.
      {"@every -5s", 1},     {"@every -0", 1},     {"@every +5s", 5},
  };
  for (auto [spec, seconds] : cases) {
    auto s = ParseCron(spec, CronSyntax::kStandard);
    ASSERT_TRUE(s) << spec << ": " << s.error().Text();
    EXPECT_TRUE(s->IsEvery()) << spec;
    EXPECT_EQ(s->Interval().count(), seconds) << spec;
  }
  // A spec made of fields parses as well but must not report itself as an interval, even when its
  // step makes it regular.
  auto fields = ParseCron("*/10 * * * * *", CronSyntax::kOptionalSeconds);
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->IsEvery());
}

// Records the wall-clock times of each entry's runs.
struct Runs {
  // Guards times: runs append on executor threads, possibly several at once, while the test thread
  // reads.
  std::mutex mu;
  std::vector<WallClock::time_point> times;
  // The returned function keeps a pointer to this object, so a Runs must stay alive until no run
  // of its entry can start or still be in progress.
  std::function<void()> Job(std::chrono::milliseconds hold = 0ms) {
    return [this, hold] {
      {
        std::lock_guard lock(mu);
        times.push_back(WallClock::now());
      }
      // The lock is already released here, so a run that is held up blocks neither overlapping
      // runs nor the readers. The recorded time is therefore the start of the run.
      std::this_thread::sleep_for(hold);
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return times.size();
  }
  // Returns a copy, so the caller can walk through it without the lock while further runs are
  // recorded.
  std::vector<WallClock::time_point> Times() {
    std::lock_guard lock(mu);
    return times;
  }
};

TEST(CronScheduler, RunsCronAndEveryEntriesOnTime) {
  Executor runs;
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler sched(timer);
  Runs everySecond, evenSeconds, every;
  ASSERT_TRUE(sched.Add("* * * * * *", CronSyntax::kOptionalSeconds, everySecond.Job()));
  ASSERT_TRUE(sched.Add("*/2 * * * * *", CronSyntax::kOptionalSeconds, evenSeconds.Job()));
  ASSERT_TRUE(sched.Add("@every 1s", CronSyntax::kOptionalSeconds, every.Job()));
  // Taken before Start, so it is a lower bound for the moment from which the "@every" entry
  // counts.
  auto start = WallClock::now();
  ASSERT_TRUE(sched.Start());
  ASSERT_TRUE(Eventually([&] { return everySecond.Count() >= 3 && evenSeconds.Count() >= 2 && every.Count() >= 3; }));
  sched.Stop();

  // Drops the fraction, because a run lands slightly after its second: a run at 4.003 s counts as
  // second 4, which is even.
  auto seconds = [](WallClock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); };
  auto cron = evenSeconds.Times();
  for (std::size_t i = 0; i < cron.size(); ++i) {
    // Never early: a run lies after an even second, and two runs never share one.
    EXPECT_EQ(seconds(cron[i]).time_since_epoch().count() % 2, 0) << "run " << i << " not at an even second";
    if (i) {
      EXPECT_GE(seconds(cron[i]) - seconds(cron[i - 1]), 2s);
    }
  }
  auto ev = every.Times();
  // Run i must lie at least i + 1 intervals after start: the first no sooner than 1 s, the third
  // no sooner than 3 s.
  for (std::size_t i = 0; i < ev.size(); ++i)
    EXPECT_GE(ev[i] - start, std::chrono::seconds(i + 1)) << "@every run " << i << " came early";
  // Gaps may fall below the interval, since one run can be late and the next on time: 300 ms of
  // delay leaves a gap of 700 ms. The 500 ms bound allows for that but still catches two runs
  // fired together.
  for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i] - ev[i - 1], 500ms);
}

TEST(CronScheduler, RunsDoNotWaitForEachOther) {
  // Each run outlasts the interval; overlapping runs must still start.
  Executor runs;
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler sched(timer);
  std::atomic<int> inside{0}, most{0};
  ASSERT_TRUE(sched.Add("@every 1s", CronSyntax::kOptionalSeconds, [&] {
    int now = ++inside;
    int seen = most.load();
    // Raises most to now unless another run has already stored a higher value. A failed exchange
    // reloads seen, so the loop ends as soon as the stored maximum is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // With a 1 s interval, a run begun at second 1 lasts until 3.5, so those due at seconds 2 and
    // 3 must start while it is still inside.
    std::this_thread::sleep_for(2500ms);
    --inside;
  }));
  ASSERT_TRUE(sched.Start());
  EXPECT_TRUE(Eventually([&] { return most.load() >= 2; }));
  sched.Stop();
  EXPECT_EQ(inside.load(), 0) << "Stop returned before the runs ended";
}


TEST(CronScheduler, BurstHasItsWorkersWellBeforeItsTime) {
  // Every run of a burst must be waiting on a worker of its own before its time:
  // a burst handed over late runs partly on workers that its first runs free, so
  // the executor never grows to the burst. Well before the second, the burst's
  // workers are taken (busy = threads - idle) while the last one has ended.
  constexpr std::size_t kBurst = 40;
  Executor runs({.stackSize = 64 * 1024});
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler sched(timer);
  Runs r;
  for (std::size_t i = 0; i < kBurst; ++i)
    ASSERT_TRUE(sched.Add("* * * * * *", CronSyntax::kOptionalSeconds, r.Job()));
  ASSERT_TRUE(sched.Start());
  // Lets one whole burst go by first, so that the sampling below looks at a scheduler already at
  // work.
  ASSERT_TRUE(Eventually([&] { return r.Count() >= kBurst; }));
  std::size_t most = 0;
  for (int second = 0; second < 6 && most < kBurst; ++second) {
    // The added 100 ms keeps the chosen second from being too close: at 10.95 the sum is 11.05, so
    // the boundary becomes 12 and not 11.
    auto boundary = std::chrono::ceil<std::chrono::seconds>(WallClock::now() + 100ms);
    std::this_thread::sleep_until(boundary - CronTimer::kLead / 2);
    // A sample taken this late could see runs that have already begun or ended, which says nothing
    // about how early they were handed over.
    if (WallClock::now() >= boundary - 10ms) continue;  // overslept under load: try again
    const std::size_t threads = runs.Threads(), idle = runs.Idle();
    // The two counts come from separate calls and may not match. Were idle the larger, the
    // unsigned subtraction would wrap to a huge number and pass the check wrongly.
    if (threads > idle) most = std::max(most, threads - idle);
  }
  EXPECT_GE(most, kBurst) << "the burst's runs were not all handed to workers ahead of their time";
  sched.Stop();
}
TEST(CronScheduler, RemoveAndStopEndNewRuns) {
  Executor runs;
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler sched(timer);
  Runs removed, kept;
  auto a = sched.Add("* * * * * *", CronSyntax::kOptionalSeconds, removed.Job());
  auto b = sched.Add("* * * * * *", CronSyntax::kOptionalSeconds, kept.Job());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(sched.Start());
  ASSERT_TRUE(Eventually([&] { return removed.Count() >= 1; }));
  sched.Remove(*a);
  EXPECT_EQ(sched.Size(), 1u);
  auto afterRemove = removed.Count();
  // Both entries have the same spec, so two more runs of the kept one show that seconds went by in
  // which the removed one would have run too.
  ASSERT_TRUE(Eventually([&] { return kept.Count() >= afterRemove + 2; }));
  EXPECT_EQ(removed.Count(), afterRemove);

  // An entry added to a running scheduler is armed at once.
  Runs late;
  sched.Add(Schedule::Every(1s), late.Job());
  ASSERT_TRUE(Eventually([&] { return late.Count() >= 1; }));

  sched.Stop();
  auto afterStop = kept.Count() + late.Count();
  // Any 1.5 s span contains a whole second, so a kept entry that was still armed would run again
  // and change the sum.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(kept.Count() + late.Count(), afterStop);
  EXPECT_FALSE(sched.Start()) << "a stopped scheduler does not restart";
}

TEST(CronScheduler, RemoveJustBeforeARunStopsThatRun) {
  // The timer hands runs on a little ahead of their time; removal must still win
  // up to the run's own second.
  Executor runs;
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler sched(timer);
  int checked = 0;
  for (int attempt = 0; attempt < 8 && checked == 0; ++attempt) {
    Runs r;
    auto id = sched.Add("* * * * * *", CronSyntax::kOptionalSeconds, r.Job());
    ASSERT_TRUE(id);
    // From the second attempt on, the scheduler is already running, so this also requires that a
    // repeated Start succeeds.
    ASSERT_TRUE(sched.Start());
    ASSERT_TRUE(Eventually([&] { return r.Count() >= 1; }));
    auto boundary = std::chrono::ceil<std::chrono::seconds>(r.Times().back());
    // ceil returns its argument when that is already a whole second. The boundary must lie after
    // the last run, or that run itself would count as too late.
    if (boundary == r.Times().back()) boundary += 1s;
    std::this_thread::sleep_until(boundary - 5ms);
    sched.Remove(*id);
    // Read after Remove has returned, so a value before the boundary proves that the whole removal
    // was finished in time.
    auto removed = WallClock::now();
    // Waits past the boundary so that a run which wrongly survived has time to record itself
    // before the times are checked.
    std::this_thread::sleep_until(boundary + 300ms);
    if (removed >= boundary) continue;  // overslept under load: try again
    ++checked;
    for (auto t : r.Times()) EXPECT_LT(t, boundary) << "a run started after its entry was removed";
  }
  EXPECT_GT(checked, 0) << "never removed in time to check";
  sched.Stop();
}

TEST(CronScheduler, RemovedEntryIsReleased) {
  // A removed entry must leave the timer's heap, not fire (idle) forever.
  Executor runs;
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler sched(timer);
  auto held = std::make_shared<int>(0);
  // Expires only when the last copy of the job is destroyed, which makes the release visible from
  // outside the scheduler.
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  auto id = sched.Add("@every 1s", CronSyntax::kOptionalSeconds, [held, &ran] { ran++; });
  // Gives up the test's own reference; from here only copies of the job keep the value alive.
  held.reset();
  ASSERT_TRUE(id);
  ASSERT_TRUE(sched.Start());
  ASSERT_TRUE(Eventually([&] { return ran.load() >= 1; }));
  sched.Remove(*id);
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }, 5s)) << "the removed entry's job is still held";
  sched.Stop();
}

TEST(CronScheduler, StopWaitsForRunningRunsOfItsOwnEntriesOnly) {
  Executor runs;
  CronTimer timer(runs);
  ASSERT_TRUE(timer.Start());
  CronScheduler slow(timer), other(timer);
  std::atomic<bool> started{false}, finished{false};
  ASSERT_TRUE(slow.Add("* * * * * *", CronSyntax::kOptionalSeconds, [&] {
    // Only the first run is slow. Later ones return at once, so finished can be set only by the
    // run that Stop has to wait for.
    if (started.exchange(true)) return;
    std::this_thread::sleep_for(800ms);
    finished = true;
  }));
  Runs others;
  ASSERT_TRUE(other.Add("* * * * * *", CronSyntax::kOptionalSeconds, others.Job()));
  ASSERT_TRUE(slow.Start());
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  slow.Stop();
  EXPECT_TRUE(finished.load());
  // Counted after slow has stopped, so any increase must come from a run that the other scheduler
  // started later.
  auto before = others.Count();
  EXPECT_TRUE(Eventually([&] { return others.Count() > before; })) << "stopping one scheduler stopped another";
}

TEST(CronScheduler, LeavesNoThreadBehind) {
  int before = ordanix::testing::ThreadBaseline();
  {
    // The long idle time-out keeps workers from ending by themselves during the test, so their
    // disappearance has to come from Stop.
    Executor runs({.idleTimeout = 60s});
    CronTimer timer(runs);
    ASSERT_TRUE(timer.Start());
    std::vector<std::unique_ptr<CronScheduler>> tenants;
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
      tenants.push_back(std::make_unique<CronScheduler>(timer));
      ASSERT_TRUE(tenants.back()->Add("* * * * * *", CronSyntax::kOptionalSeconds, [&] { ran++; }));
      ASSERT_TRUE(tenants.back()->Start());
    }
    ASSERT_TRUE(Eventually([&] { return ran.load() >= 20; }));
    EXPECT_GT(ThreadCount(), before);
    // Stopped from the users down: the schedulers first, then the timer they share, and last the
    // executor that runs the jobs.
    for (auto& t : tenants) t->Stop();
    timer.Stop();
    runs.Stop();
  }
  EXPECT_TRUE(ThreadCountSettlesAt(before)) << ThreadCount();
}

}  // namespace
}  // namespace ordanix::runtime
