// Cron expressions and the timer that runs them.
//
// ParseCron reads "min hour dom month dow" (kStandard) or the same with an
// optional seconds field in front (kOptionalSeconds), with ranges, lists, steps,
// month and day names, and the descriptors @yearly, @annually, @monthly, @weekly,
// @daily, @midnight, @hourly and "@every <duration>" (cut to whole seconds, at
// least one). Times are the process's local time (TZ), also across
// daylight-saving changes.
//
// One CronTimer thread serves every CronScheduler: it keeps a heap of next-run
// times, sleeps until the earliest, and hands the runs due at a wake-up to the
// Executor as one batch; a worker of the executor starts each run as a task of
// its own, so a run never waits for another and nothing polls.
//
//   runtime::Executor runs;
//   runtime::CronTimer timer(runs);
//   if (auto ok = timer.Start(); !ok) return ok;
//   runtime::CronScheduler tenant(timer);
//   auto id = tenant.Add("*/10 * * * * *", runtime::CronSyntax::kOptionalSeconds, [] { runIndex(); });
//   if (!id) log(id.error());
//   (void)tenant.Start();  // fails only after Stop
//   ...
//   tenant.Stop();         // no new runs; waits for the running ones
//   timer.Stop();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "runtime/executor.h"

namespace ordanix::runtime {

using WallClock = std::chrono::system_clock;

enum class CronSyntax {
  kStandard,         // five fields
  kOptionalSeconds,  // six fields (seconds first) or five
};

// When an entry runs: either calendar fields or a fixed interval.
class Schedule {
 public:
  // "@every": a fixed interval (whole seconds, at least one).
  static Schedule Every(std::chrono::seconds interval);

  bool IsEvery() const { return every_.count() > 0; }
  std::chrono::seconds Interval() const { return every_; }

  // The first time after `t`. For calendar fields, the first whole second after `t`
  // whose local time matches (WallClock::time_point::max() if none within five
  // years). For an interval, `t` without its fraction of a second plus the interval.
  WallClock::time_point Next(WallClock::time_point t) const;

  bool operator==(const Schedule&) const = default;

 private:
  friend Result<Schedule> ParseCron(std::string_view spec, CronSyntax syntax);
  bool matchesDay(int mday, int wday) const;

  std::uint64_t second_ = 0, minute_ = 0;  // bit n = value n
  std::uint32_t hour_ = 0, dom_ = 0, month_ = 0;
  std::uint8_t dow_ = 0;
  bool domStar_ = false, dowStar_ = false, hourStar_ = false;
  std::chrono::seconds every_{0};
};

Result<Schedule> ParseCron(std::string_view spec, CronSyntax syntax);

class CronScheduler;

// The one thread that runs every scheduler's entries. Stop() ends the thread;
// runs already handed to the executor (up to a lead and two look-aheads before their time)
// go on there, each unless its scheduler stopped or its entry was removed.
//
// The timer wakes a lead before the earliest run and hands on every run due
// within the lead and two look-aheads more; each run's worker then sleeps until
// the run's own time on the kernel's timer. A dense stream of entries so costs the
// timer thread at most one wake-up per two look-aheads, and a run is neither early
// nor held up by the timer's wake-ups. The lead is long enough for the executor
// to start the threads of a burst of thousands of runs before its time (tens of
// microseconds each, one after another): a burst handed over late runs partly on
// the workers its first runs free, so the pool never grows to the burst and every
// burst is late again.
class CronTimer : public Component {
 public:
  explicit CronTimer(Executor& runs);
  ~CronTimer() override;

  Status Start() override;
  void Stop() override;

  static constexpr std::chrono::milliseconds kLead{250};
  static constexpr std::chrono::milliseconds kLookahead{10};

 private:
  friend class CronScheduler;
  struct Entry;
  struct Due {
    WallClock::time_point when;
    std::uint64_t seq = 0;  // FIFO among equal times
    std::shared_ptr<Entry> entry;
  };
  using Batch = std::vector<Due>;

  void arm(std::shared_ptr<Entry> entry, WallClock::time_point when);
  void loop(std::stop_token stop);
  void handOff(Batch& batch);
  static void startRuns(Executor& runs, const std::shared_ptr<const Batch>& batch);
  static bool submitRun(Executor& runs, const Due& due);
  static void run(const Due& due);  // waits for the run's time, then runs it unless stopped
  static bool beginRun(const Entry& entry);  // false: its scheduler stopped or it was removed
  static void endRun(const Entry& entry);
  static bool later(const Due& a, const Due& b);

  Executor& runs_;
  std::mutex mu_;  // guards heap_ and seq_
  std::condition_variable_any changed_;
  std::vector<Due> heap_;  // a min-heap on (when, seq)
  std::uint64_t seq_ = 0;
  std::jthread thread_;
};

using CronEntryId = std::uint64_t;

// A set of entries on a timer, started and stopped together (one per tenant, for
// example). Entries may be added before or after Start and removed at any time.
// "@every" entries count from Start (or from their Add, when added later),
// keeping the sub-second phase of that moment.
class CronScheduler : public Component {
 public:
  explicit CronScheduler(CronTimer& timer);
  ~CronScheduler() override;

  Result<CronEntryId> Add(std::string_view spec, CronSyntax syntax, std::function<void()> job);
  CronEntryId Add(const Schedule& schedule, std::function<void()> job);
  // No new run of the entry starts once this returns; a run in progress goes on.
  void Remove(CronEntryId id);

  Status Start() override;  // fails only after Stop: a scheduler does not restart
  // No new run starts once it returns; blocks until the runs already started by
  // this scheduler have ended. Thread-safe; must not be called from one of its runs.
  void Stop() override;

  std::size_t Size() const;

 private:
  friend class CronTimer;
  struct State;
  CronTimer& timer_;
  std::shared_ptr<State> state_;
};

}  // namespace ordanix::runtime
