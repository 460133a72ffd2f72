// The one scheduler of state jobs: the plan table (one plan per resource, shared
// by every tenant's planning), the loop that starts each due plan's job on a
// bounded pool, the table of running jobs, and the queue the jobs hand their
// results back on.
//
//   Scheduler sched(state);              // state: the controller's SharedState
//   sched.Start();                       // the loop runs on a thread of its own
//   sched.StorePlan(uuid, plan);         // from the planning (plan.h)
//   ...
//   sched.Stop();                        // loop ended, running jobs ended, joined
//
// DESIGN. The loop alone owns the executing table. While it waits for room in a
// full pool it keeps taking results off the queue (BoundedPool::SubmitOrWake
// wakes it when the queue has items), so a worker blocked on a full queue and a
// loop blocked on a full pool never wait on each other.
// Every run after a plan's first is due on a whole second, so a second's jobs
// all fall due at once. The loop wakes `lead` (50 ms) early and hands them to
// the pool then; each job's body waits for its own due time, so the hand-offs
// are not in the way of the starts. A resource whose job still runs at that
// early wake-up is decided at its due time by a wake-up there, as it would be
// without the lead. The loop's deadline is taken from the clock reading its
// walk started with, so the walk's length is not added to every sleep.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/component.h"
#include "config/config.h"
#include "cronctl/job.h"
#include "cronctl/node_board.h"
#include "cronctl/rule_state.h"
#include "cronctl/shared_state.h"
#include "models/db_driver.h"
#include "models/records.h"
#include "runtime/cron.h"
#include "runtime/executor.h"

namespace ordanix::cronctl {

// One resource's plan. `mu` guards every field but CcUUID: the loop holds it
// while it examines, advances and copies the plan, the planning while it
// replaces Res, BizList and SchedSvr.
struct JobSchedulePlan {
  mutable std::mutex mu;
  std::string CcUUID;
  std::shared_ptr<models::DBDriver> DbDriver;
  std::shared_ptr<const models::Res> Res;
  BizListRef BizList;
  std::shared_ptr<models::ScheduleSvr> SchedSvr;
  runtime::Schedule Every = runtime::Schedule::Every(std::chrono::seconds(9));
  WallClock::time_point NextTime;
};

// The key of a plan in the planning's use of the plan table, and of its job in
// the executing table: tenant and resource, "<CcUUID>:<ObjUUID>", so that two
// tenants that list one ObjUUID (a cloned tenant database) keep a plan and a
// job each, each with its own tenant's database.
std::string PlanKey(std::string_view ccUUID, std::string_view objUUID);
// The state job's lock key, the same text: the two tenants' jobs must not
// exclude each other (one would lose every period its job falls within the
// other's lock life). Hosts of an older release lock the bare ObjUUID, so
// during a rolling upgrade an old and a new host may both run a resource's
// job in one period; its writes are the same states either way.
std::string StateLockKey(std::string_view ccUUID, std::string_view objUUID);

// A copy of the plan for one job (the plan's lock is held by the caller).
JobExecuteInfo buildJboExecuteInfo(const JobSchedulePlan& plan);

struct SchedulerOptions {
  std::size_t resultCapacity = 2000;
  std::size_t initialPool = 5;
  std::chrono::milliseconds idleTimeout{12000};
  // How long before its due time a job is handed to the pool. Its body waits
  // there for the due time, so the hand-offs of a whole second's jobs (and the
  // CPU they take) are done before the jobs start rather than while they do.
  std::chrono::milliseconds lead{50};
  // Stands in for the job's work between the start and the hand-in (tests of
  // the loop); the scheduler still makes and hands in the result.
  std::function<void(const JobExecuteInfo&, const std::stop_token&)> work{};
  // The node pings and the rule tasks' schedule-server calls go through these
  // (null: clients of the scheduler's own, made from the configuration and
  // started with the loop).
  std::shared_ptr<const rpcs::Clients> rpc{};
  // Where rule tasks run, outside the bounded pool (null: an executor of the
  // scheduler's own). Stop does not wait for them: a task keeps what it uses,
  // and the executor's last owner waits for it (within kRuleInfoCallBound).
  std::shared_ptr<runtime::Executor> ruleTasks{};
  std::chrono::milliseconds ruleInfoBound = kRuleInfoCallBound;
  // The settings a reload changes, read at each use: cron.max_pool_size sizes
  // the pool at every wake-up.
  std::function<config::ConfigPtr()> settings = config::Cfg;
};

// How late jobs started: start of the job body minus the NextTime it was due at.
struct Lateness {
  static constexpr std::size_t kBuckets = 2000;  // 1 ms each; the last holds all later
  std::array<std::atomic<uint64_t>, kBuckets> perMs{};
  std::atomic<uint64_t> jobs{0};
  void Add(std::chrono::nanoseconds late);
  // The smallest whole number of milliseconds at or above the share `q` of the jobs.
  std::chrono::milliseconds Quantile(double q) const;
};

class Scheduler : public Component {
 public:
  explicit Scheduler(std::shared_ptr<const SharedState> state, SchedulerOptions options = {});
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Status Start() override;  // starts Loop on its thread
  // Ends the loop and the jobs (pauses cut, runner children killed) and joins.
  void Stop() override;
  // The same without the join: the jobs kill and reap their runner children on
  // their own threads. Thread-safe; for a daemon that ends without joining.
  void RequestStop();

  // The plan table, safe from any thread, by the caller's key (PlanKey for the
  // planning). StorePlan replaces any plan under the key and wakes the loop
  // when the plan is due before its next wake-up.
  std::shared_ptr<JobSchedulePlan> LoadPlan(const std::string& objUUID) const;
  void StorePlan(const std::string& objUUID, std::shared_ptr<JobSchedulePlan> plan);
  void DeletePlan(const std::string& objUUID);
  std::size_t Plans() const;

  std::stop_token StopToken() const { return stop_.get_token(); }

  // Counters for tests and benchmarks.
  uint64_t JobsStarted() const { return started_.load(); }
  uint64_t JobsSkipped() const { return skipped_.load(); }
  uint64_t ResultsTaken() const { return taken_.load(); }
  std::size_t PoolCapacity() const { return poolCapacity_.load(); }
  uint64_t WakeUps() const { return wakeUps_.load(); }
  // Time the loop spent starting due jobs (the walk and the hand-offs to the
  // pool), summed over its wake-ups: the loop's share of the start lateness.
  std::chrono::nanoseconds StartingTime() const { return std::chrono::nanoseconds(startingNs_.load()); }
  const Lateness& StartLateness() const { return lateness_; }
  // The last probe of each node (for the status page).
  const NodeBoard& Nodes() const { return nodes_; }
  // What the jobs call nodes and schedule servers through, and the rules their
  // rule tasks hold.
  const rpcs::Clients& Rpc() const { return *rpc_; }
  const InFlightRules& RulesInFlight() const { return *ruleSync_.inFlight; }

  // The loop's steps; they run on the loop thread only.
  void Loop();
  std::chrono::nanoseconds TrySchedule();
  void TryStartJob(const std::shared_ptr<JobSchedulePlan>& plan, WallClock::time_point due);

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    mutable std::mutex mu;  // guards plans
    std::unordered_map<std::string, std::shared_ptr<JobSchedulePlan>> plans;
  };
  Shard& shardOf(const std::string& key) const;

  void executorJob(std::shared_ptr<const JobExecuteInfo> job, WallClock::time_point due);
  void jobBody(const JobExecuteInfo& job, WallClock::time_point due);
  void stateWork(const JobExecuteInfo& job, JobExecuteResult& result);
  // Sleeps until `due` unless the scheduler stops first; false when stopped.
  bool waitUntil(WallClock::time_point due) const;
  void handIn(JobExecuteResult result);
  void takeResult(JobExecuteResult& r);
  void drainResults();
  void wakeLoop();

  const std::shared_ptr<const SharedState> state_;
  const SchedulerOptions options_;
  std::shared_ptr<rpcs::Clients> ownRpc_;  // when none was given; started by Start
  std::shared_ptr<const rpcs::Clients> rpc_;
  std::shared_ptr<runtime::Executor> ruleTasks_;
  RuleSync ruleSync_;
  std::stop_source stop_;
  mutable std::array<Shard, kShards> shards_;

  runtime::BoundedQueue<JobExecuteResult> results_;  // the jobs hand their results back here
  std::unique_ptr<runtime::BoundedPool> pool_;
  runtime::QueueWatch::Listener resultListener_;

  // Loop thread only.
  std::unordered_map<std::string, std::shared_ptr<const JobExecuteInfo>> executing_;  // the jobs running, by PlanKey
  std::vector<std::shared_ptr<JobSchedulePlan>> walk_;  // the plans of one wake-up, kept between wake-ups
  Clock::time_point nextWake_{};  // the earliest NextTime as TrySchedule last found it, on the steady clock

  std::mutex wakeMu_;  // guards sooner_
  std::condition_variable_any wake_;
  bool sooner_ = false;
  std::atomic<int64_t> wakeAt_{0};  // wall-clock ns up to which the next wake-up hands jobs over

  std::atomic<uint64_t> started_{0}, skipped_{0}, taken_{0}, wakeUps_{0}, startingNs_{0};
  std::atomic<std::size_t> poolCapacity_{0};
  Lateness lateness_;
  NodeBoard nodes_;
  std::thread loop_;
};

}  // namespace ordanix::cronctl
