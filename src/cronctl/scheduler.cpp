// The scheduler loop and the state job body. TrySchedule walks a snapshot of
// the plan table taken under each shard's lock, starts every due job first and
// only then writes its "job plan Table" entries (in batches of a few writes),
// so the starts are not delayed behind one log entry per plan.
#include "cronctl/scheduler.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/duration_text.h"
#include "config/config.h"
#include "cronctl/dist_lock.h"
#include "cronctl/node_state.h"
#include "cronctl/own_metrics.h"
#include "cronctl/rule_state.h"
#include "cronctl/runners.h"
#include "log/logger.h"

namespace ordanix::cronctl {
namespace {

int64_t wallNs(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Lateness::Add(std::chrono::nanoseconds late) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
  std::size_t i = ms < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(ms), kBuckets - 1);
  perMs[i].fetch_add(1, std::memory_order_relaxed);
  jobs.fetch_add(1, std::memory_order_relaxed);
}

std::chrono::milliseconds Lateness::Quantile(double q) const {
  uint64_t total = 0;
  for (const auto& b : perMs) total += b.load(std::memory_order_relaxed);
  if (total == 0) return std::chrono::milliseconds(0);
  const auto need = static_cast<uint64_t>(q * static_cast<double>(total) + 0.999999);
  uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += perMs[i].load(std::memory_order_relaxed);
    // Bucket i holds [i, i+1) ms, so its upper edge bounds the quantile.
    if (seen >= need) return std::chrono::milliseconds(i + 1);
  }
  return std::chrono::milliseconds(kBuckets);
}

std::string PlanKey(std::string_view ccUUID, std::string_view objUUID) {
  std::string key;
  key.reserve(ccUUID.size() + 1 + objUUID.size());
  key.append(ccUUID).append(1, ':').append(objUUID);
  return key;
}

std::string StateLockKey(std::string_view ccUUID, std::string_view objUUID) { return PlanKey(ccUUID, objUUID); }

JobExecuteInfo buildJboExecuteInfo(const JobSchedulePlan& plan) {
  JobExecuteInfo info;
  info.CcUUID = plan.CcUUID;
  info.DbDriver = plan.DbDriver;
  info.Res = plan.Res;
  info.BizList = plan.BizList;
  info.SchedSvr = plan.SchedSvr;
  info.PlanTime = plan.NextTime;
  info.RealTime = WallClock::now();
  info.NewCancel();
  return info;
}

namespace {

std::shared_ptr<rpcs::Clients> OwnClients(const SchedulerOptions& o) {
  if (o.rpc) return nullptr;
  auto cfg = o.settings();
  return std::make_shared<rpcs::Clients>(cfg ? cfg->Service.DialerTimeout : 1, cfg ? cfg->Service.MaxRoutineNum : 500);
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<const SharedState> state, SchedulerOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      ownRpc_(OwnClients(options_)),
      rpc_(options_.rpc ? options_.rpc : ownRpc_),
      ruleTasks_(options_.ruleTasks ? options_.ruleTasks
                                    : std::make_shared<runtime::Executor>(runtime::ExecutorOptions{
                                          .stackSize = 256 * 1024, .idleTimeout = std::chrono::milliseconds(60000)})),
      ruleSync_{rpc_, std::make_shared<InFlightRules>(), options_.ruleInfoBound},
      results_(options_.resultCapacity) {
  resultListener_.wake = [this] { wakeLoop(); };
}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Start() {
  if (loop_.joinable()) return {};
  if (stop_.stop_requested()) return Fail("scheduler stopped");
  if (ownRpc_) {
    if (auto ok = ownRpc_->Start(); !ok) return ok;
  }
  pool_ = std::make_unique<runtime::BoundedPool>(runtime::BoundedPoolOptions{
      .capacity = options_.initialPool,
      .idleTimeout = options_.idleTimeout,
      // Up to cron.max_pool_size workers that mostly wait on sockets and children.
      .stackSize = 256 * 1024,
      .threadName = "state-job"});
  poolCapacity_ = pool_->Capacity();
  results_.AddListener(&resultListener_);
  try {
    loop_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    results_.RemoveListener(&resultListener_);
    pool_->Stop();
    pool_.reset();
    return Fail(std::string("scheduler: loop thread: ") + e.what());
  }
  return {};
}

void Scheduler::RequestStop() {
  stop_.request_stop();
  wakeLoop();
}

void Scheduler::Stop() {
  stop_.request_stop();
  wakeLoop();
  if (loop_.joinable()) loop_.join();
  if (pool_) pool_->Stop();
  results_.RemoveListener(&resultListener_);
}

Scheduler::Shard& Scheduler::shardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::shared_ptr<JobSchedulePlan> Scheduler::LoadPlan(const std::string& objUUID) const {
  auto& s = shardOf(objUUID);
  std::lock_guard lock(s.mu);
  auto it = s.plans.find(objUUID);
  return it == s.plans.end() ? nullptr : it->second;
}

void Scheduler::StorePlan(const std::string& objUUID, std::shared_ptr<JobSchedulePlan> plan) {
  if (!plan) return;
  WallClock::time_point next;
  {
    std::lock_guard planLock(plan->mu);
    next = plan->NextTime;
  }
  {
    auto& s = shardOf(objUUID);
    std::lock_guard lock(s.mu);
    s.plans[objUUID] = std::move(plan);
  }
  if (wallNs(next) < wakeAt_.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(wakeMu_);
      sooner_ = true;
    }
    wake_.notify_one();
  }
}

void Scheduler::DeletePlan(const std::string& objUUID) {
  auto& s = shardOf(objUUID);
  std::lock_guard lock(s.mu);
  s.plans.erase(objUUID);
}

std::size_t Scheduler::Plans() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.plans.size();
  }
  return n;
}

void Scheduler::wakeLoop() {
  // Taking the lock orders the notify after a waiter's predicate check.
  { std::lock_guard lock(wakeMu_); }
  wake_.notify_one();
}

void Scheduler::Loop() {
  const std::stop_token stop = stop_.get_token();
  // The deadline is where TrySchedule looked at the clock plus its answer, not
  // the end of its walk plus the answer: the walk (and its log entries) would
  // otherwise make every wake-up late by its own length.
  (void)TrySchedule();
  auto deadline = nextWake_;
  while (!stop.stop_requested()) {
    bool sooner = false;
    {
      std::unique_lock lock(wakeMu_);
      (void)wake_.wait_until(lock, stop, deadline, [&] { return sooner_ || results_.HasItems(); });
      sooner = std::exchange(sooner_, false);
    }
    if (stop.stop_requested()) break;
    drainResults();
    if (sooner || Clock::now() >= deadline) {
      (void)TrySchedule();
      deadline = nextWake_;
    }
  }
}

std::chrono::nanoseconds Scheduler::TrySchedule() {
  wakeUps_.fetch_add(1, std::memory_order_relaxed);
  const auto walkStart = Clock::now();
  std::size_t counter = 3;
  const auto now = WallClock::now();
  const auto steadyNow = Clock::now();
  const auto lead = std::chrono::duration_cast<WallClock::duration>(options_.lead);
  const auto horizon = now + lead;
  // The next wake-up: `lead` before a plan falls due, or at its due time for a
  // plan that must wait there for its running job.
  std::optional<WallClock::time_point> earliest;

  walk_.clear();
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto& [key, plan] : s.plans) walk_.push_back(plan);
  }

  for (auto& plan : walk_) {
    if (stop_.stop_requested()) break;
    ++counter;
    WallClock::time_point wakeFor, due{};
    bool start = false;
    {
      std::lock_guard lock(plan->mu);
      if (plan->NextTime <= now) {
        due = plan->NextTime;
        plan->NextTime = plan->Every.Next(now);
        start = true;
      } else if (plan->NextTime <= horizon &&
                 !(plan->Res && executing_.contains(PlanKey(plan->CcUUID, plan->Res->ObjUUID)))) {
        // Due within the lead: handed over now, its body starts at the due
        // time. A resource still running is decided at the due time instead,
        // by the wake-up there, as it would be without the lead.
        due = plan->NextTime;
        plan->NextTime = plan->Every.Next(due);
        start = true;
      }
      wakeFor = plan->NextTime > horizon ? plan->NextTime - lead : plan->NextTime;
    }
    if (start) TryStartJob(plan, due);
    if (!earliest || wakeFor < *earliest) earliest = wakeFor;
  }
  startingNs_.fetch_add(static_cast<uint64_t>((Clock::now() - walkStart).count()), std::memory_order_relaxed);

  // One entry per plan, thousands per wake-up: written in batches, not one
  // write each.
  if (log::Batch table(log::L(), log::Level::Info); table.Enabled()) {
    for (auto& plan : walk_) {
      std::shared_ptr<const models::Res> res;
      {
        std::lock_guard lock(plan->mu);
        res = plan->Res;
      }
      table.Add("job plan Table", log::String("cc_uuid", plan->CcUUID), log::String("name", res ? res->ObjName : ""),
                log::String("uuid", res ? res->ObjUUID : ""));
    }
  }
  walk_.clear();

  std::chrono::nanoseconds wait = earliest ? std::chrono::duration_cast<std::chrono::nanoseconds>(*earliest - now)
                                           : std::chrono::nanoseconds(std::chrono::seconds(1));
  if (wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
  wakeAt_.store(wallNs(now) + wait.count() + std::chrono::nanoseconds(lead).count(), std::memory_order_release);
  nextWake_ = steadyNow + wait;

  // A cron.max_pool_size of 0 or less would make a pool in which no job runs.
  const int64_t maxPool = std::max<int64_t>(1, options_.settings()->Cron.MaxPoolSize);
  const std::size_t capacity = std::min<std::size_t>(counter, static_cast<std::size_t>(maxPool));
  if (pool_ && pool_->Capacity() != capacity) pool_->Resize(capacity);
  poolCapacity_ = capacity;
  return wait;
}

void Scheduler::TryStartJob(const std::shared_ptr<JobSchedulePlan>& plan, WallClock::time_point due) {
  std::shared_ptr<const JobExecuteInfo> job;
  std::string uuid, name, key;
  {
    std::lock_guard lock(plan->mu);
    uuid = plan->Res ? plan->Res->ObjUUID : std::string();
    name = plan->Res ? plan->Res->ObjName : std::string();
    key = PlanKey(plan->CcUUID, uuid);
    if (!executing_.contains(key)) job = std::make_shared<const JobExecuteInfo>(buildJboExecuteInfo(*plan));
  }
  if (!job) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    cronctl::CountStateJob(cronctl::StateJobOutcome::kSkippedRunning);
    log::L().Info(">>> skip update state , running obj", log::String("name", name), log::String("uuid", uuid));
    return;
  }
  executing_.emplace(key, job);
  executorJob(std::move(job), due);
}

void Scheduler::executorJob(std::shared_ptr<const JobExecuteInfo> job, WallClock::time_point due) {
  log::L().Info("[updateState] run update state");
  const std::string key = PlanKey(job->CcUUID, job->Res ? job->Res->ObjUUID : std::string());
  std::function<void()> task = [this, job = std::move(job), due] { jobBody(*job, due); };
  const Ctx ctx = Ctx::WithStop(stop_.get_token());
  for (;;) {
    auto how = pool_ ? pool_->SubmitOrWake(task, results_, ctx) : Result<runtime::SubmitOutcome>(Fail("no pool"));
    if (!how) {
      log::L().Error("[updateState] submit job error", log::Err(how.error()));
      // No job runs, so none will hand in a result that clears the mark.
      executing_.erase(key);
      return;
    }
    if (*how == runtime::SubmitOutcome::kSubmitted) break;
    drainResults();  // room for the workers that wait on a full queue
  }
  started_.fetch_add(1, std::memory_order_relaxed);
}

void Scheduler::drainResults() {
  while (auto r = results_.TryPop()) takeResult(*r);
}

void Scheduler::takeResult(JobExecuteResult& r) {
  if (r.ExecuteInfo.Res) executing_.erase(PlanKey(r.ExecuteInfo.CcUUID, r.ExecuteInfo.Res->ObjUUID));
  taken_.fetch_add(1, std::memory_order_relaxed);
}

bool Scheduler::waitUntil(WallClock::time_point due) const {
  const std::stop_token stop = stop_.get_token();
  const auto left = due - WallClock::now();
  if (left <= WallClock::duration::zero()) return !stop.stop_requested();
  // On the steady clock: a wall clock set back meanwhile does not hold the job.
  thread_local std::mutex mu;  // guards nothing: the wait needs one
  thread_local std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_until(lock, stop, Clock::now() + left, [] { return false; });
  return !stop.stop_requested();
}

void Scheduler::handIn(JobExecuteResult result) {
  // A worker waits for room; only the shutdown ends the wait (and drops the result).
  (void)results_.Push(std::move(result), Ctx::WithStop(stop_.get_token()));
}

void Scheduler::jobBody(const JobExecuteInfo& job, WallClock::time_point due) {
  // A job the stop cut short says nothing more: the stop entry stays the log's last.
  auto done = [this] {
    if (!stop_.stop_requested()) log::L().Info("[updateState] update state done");
  };
  if (!waitUntil(due)) {
    // Stopped before it began: its one result, as on every way out.
    JobExecuteResult result;
    result.ExecuteInfo = job;
    result.StartTime = result.EndTime = WallClock::now();
    result.Err = Error("context canceled");
    cronctl::CountStateJob(cronctl::StateJobOutcome::kCanceled);
    handIn(std::move(result));
    done();
    return;
  }
  const auto late = WallClock::now() - due;
  lateness_.Add(late);
  cronctl::ObserveStateJobLateness(late);
  JobExecuteResult result;
  if (options_.work) {
    result.StartTime = WallClock::now();
    options_.work(job, stop_.get_token());
    result.ExecuteInfo = job;
    result.EndTime = WallClock::now();
    handIn(std::move(result));
    done();
    return;
  }
  stateWork(job, result);
  done();
}

void Scheduler::stateWork(const JobExecuteInfo& job, JobExecuteResult& result) {
  const auto& L = log::L();
  const bool online = detectNodeStatus(*rpc_, job, &nodes_);
  result.ExecuteInfo = job;
  result.StartTime = WallClock::now();
  auto cfg = config::Cfg();

  if (online || !cfg->Cron.StateSkipOffline) {
    if (isDistributedMode()) {
      // Never released: it keeps the other hosts off the resource for its life.
      const DistLock lock = DistLock::Take(state_ ? state_->locks : LockBackend{},
                                           StateLockKey(job.CcUUID, job.Res ? job.Res->ObjUUID : std::string()),
                                           kStateLock, stop_.get_token());
      if (!lock.Proceed()) {
        switch (lock.Outcome()) {
          case LockTaken::kCanceled:
            result.Err = Error("context canceled");
            cronctl::CountStateJob(cronctl::StateJobOutcome::kCanceled);
            break;
          case LockTaken::kFailed:
            result.Err = lock.Err();
            cronctl::CountStateJob(cronctl::StateJobOutcome::kLockFailed);
            break;
          default:
            cronctl::CountStateJob(cronctl::StateJobOutcome::kSkippedLock);
        }
        result.EndTime = WallClock::now();
        handIn(std::move(result));
        return;
      }
    }

    updateRelatedStatus(job, *ruleTasks_, ruleSync_);
    if (job.Res) {
      static const ChildEnv kNoEnv;
      if (cfg->Cron.TaksType == "cmd") {
        cmdRunner(*job.Res, online, job.CcUUID, state_ ? state_->env : kNoEnv, Ctx::WithStop(stop_.get_token()));
      } else {
        httpRunner(*job.Res, online, job.CcUUID);
      }
    }
  }

  cronctl::CountStateJob(online || !cfg->Cron.StateSkipOffline ? cronctl::StateJobOutcome::kRan
                                                                 : cronctl::StateJobOutcome::kSkippedOffline);
  result.EndTime = WallClock::now();
  L.Debug("[updateState] http runner", log::String("elapsed_time", DurationText(result.EndTime - result.StartTime)));
  handIn(std::move(result));
}

}  // namespace ordanix::cronctl
