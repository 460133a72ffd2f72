// runCron. A child is waited for in two steps, waitid with WNOWAIT and then the
// reap, so that its pid leaves the set of running children while it is still a
// zombie: Stop can then kill every pid in the set without hitting a reused one.
#include "cronctl/php_runner.h"

#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/own_metrics.h"
#include "common/process.h"
#include "config/config.h"
#include "cronctl/pause.h"
#include "log/logger.h"
#include "redis/redislock.h"

namespace ordanix::cronctl {

namespace {

constexpr uint32_t kLockSeconds = 8;
constexpr std::chrono::milliseconds kLockSpread{800};

// Runs `fn` on every way out of the scope it is declared in.
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

}  // namespace

std::string EntryPath(const std::string& endpointDir, const std::string& job) {
  if (job == "artisan_schedule") {
    // Cannot fail with up = 3.
    auto webapi = common::ResolvePath(endpointDir, 3, {"webapi"});
    return (webapi ? *webapi : std::string()) + "/artisan";
  }
  return endpointDir + "/index.php";
}

std::vector<std::string> JobArguments(const std::string& entry, const std::string& job, const std::string& key) {
  if (job == "artisan_schedule") return {entry, "tenancy:run", "schedule:run", "--tenant=" + key};
  return {entry, "cron", job, "cc_uuid", key};
}

PhpRunner::PhpRunner(std::shared_ptr<const SharedState> state) : state_(std::move(state)) {}

void PhpRunner::Stop() {
  stop_.request_stop();
  std::lock_guard lock(childrenMu_);
  for (pid_t pid : children_) ::kill(pid, SIGKILL);
}

std::size_t PhpRunner::Running() const {
  std::lock_guard lock(childrenMu_);
  return children_.size();
}

void PhpRunner::waitChild(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(childrenMu_);
  children_.erase(pid);
}

void PhpRunner::runCron(const std::string& key, const std::string& job) {
  const auto& L = log::L();
  {
    // Formatted on the stack: thousands of runs log this at one boundary, and a
    // heap allocation here would queue them on the few shared malloc arenas.
    fmt::memory_buffer msg;
    fmt::format_to(std::back_inserter(msg), "[cronIndex] run cron {}", job);
    L.Info(std::string_view(msg.data(), msg.size()));
  }
  // Starting a child costs a CPU far more than this entry did, so the other runs
  // woken at this boundary log theirs first.
  sched_yield();
  if (stop_.stop_requested()) return;
  auto cfg = config::Cfg();
  const std::string entry = EntryPath(cfg->Cron.EndpointDir, job);

  if (!common::PathExist(entry)) {
    L.Error("[cronIndex] run cron " + job + " skip,  endpoint not accessable", log::String("cmd", entry));
    metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedEntry);
    return;
  }
  if (DiskAlmostFull(common::DiskUsage(cfg->Cron.EndpointDir))) {
    L.Error("[cronIndex] run cron " + job + " skip,  endpoint path space is almost full", log::String("cmd", entry));
    metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedDisk);
    return;
  }

  // The release of whichever lock was taken, run on every way out below.
  std::shared_ptr<redis::RedisLock> redisLock;
  std::optional<redis::Mutex> mutex;
  OnExit release([&] {
    if (redisLock) {
      if (auto r = redisLock->Release(); !r) {
        L.Error("php cron Command, release lock failed", log::String("lockKey", key), log::Err(r.error()));
      }
    } else if (mutex) {
      auto r = mutex->Unlock();
      if (!r) {
        L.Error("php cron Command, release lock failed", log::String("lockKey", key), log::Err(r.error()));
      } else if (!*r) {
        L.Error("php cron Command, release lock failed", log::String("lockKey", key));
      }
    }
  });

  if (isDistributedMode()) {
    if (!PauseFor(RandomPause(kLockSpread), stop_.get_token())) return;
    const std::string& type = cfg->Cron.LockType;
    if (type == "redis") {
      if (!state_->locks.redis) {
        // No client could be made at start (an invalid configuration): no lock
        // can be had, so the run is skipped and nothing is released.
        L.Error("php cron Command, acquiring lock failed", log::String("lockKey", key),
                log::String("error", "redis client is not available"));
        metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedLock);
        return;
      }
      redisLock = std::make_shared<redis::RedisLock>(redis::NewRedisLock(state_->locks.redis, key));
      redisLock->SetExpire(kLockSeconds);
      auto got = redisLock->Acquire();
      if (!got) {
        L.Error("php cron Command, acquiring lock failed", log::String("lockKey", key), log::Err(got.error()));
        metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedLock);
        return;
      }
      if (!*got) {
        L.Info("php cron Command, acquiring lock failed, Others hold the lock, skip", log::String("lockKey", key));
        metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedLock);
        return;
      }
      L.Debug("php cron Command, acquiring lock succeed", log::String("lockKey", key));
    } else if (type == "redlock") {
      if (!state_->locks.redlock) {
        L.Error("php cron Command, acquiring lock failed", log::String("lockKey", key),
                log::String("error", "redlock is not available"));
        metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedLock);
        return;
      }
      redis::Mutex m = state_->locks.redlock->NewMutex(key, {.expiry = std::chrono::seconds(kLockSeconds), .tries = 32});
      if (auto ok = m.Lock(); !ok) {
        L.Error("php cron Command, acquiring lock failed", log::String("lockKey", key), log::Err(ok.error()));
        metrics::CountPhpRun(job, metrics::PhpRunOutcome::kSkippedLock);
        return;
      }
      L.Debug("php cron Command, acquiring lock succeed", log::String("lockKey", key));
      mutex.emplace(std::move(m));
    }
  }

  const std::string shown = job == "artisan_schedule" ? "tenancy:run" : job;
  const std::string failed = "[cronIndex] 'php index.php cron " + shown + "' command execution failed";
  // php is looked up at every run, so a php installed later is found.
  auto php = common::FindProgram("php", state_->env.searchPath);
  if (!php) L.Fatal(failed, log::Err(php.error()));

  common::SpawnOptions o;
  o.argv.push_back(*php);
  for (auto& a : JobArguments(entry, job, key)) o.argv.push_back(std::move(a));
  o.envRef = &state_->env.entries;  // lives as long as state_; no copy per run
  if (stop_.stop_requested()) return;
  auto proc = common::Spawn(o);
  if (!proc) L.Fatal(failed, log::Err(proc.error()));
  {
    std::lock_guard lock(childrenMu_);
    children_.insert(proc->Pid());
    // A Stop that ran between the check above and the insert did not see it.
    if (stop_.stop_requested()) ::kill(proc->Pid(), SIGKILL);
  }
  L.Debug("[cronIndex] Waiting for php cron command to finish...");
  const auto started = std::chrono::steady_clock::now();
  waitChild(proc->Pid());
  auto status = proc->Wait(Ctx::Background());
  metrics::CountPhpRun(job, status && status->Ok() ? metrics::PhpRunOutcome::kRan : metrics::PhpRunOutcome::kFailed,
                       std::chrono::steady_clock::now() - started);
  // Killed by the stop: no failure of the job, and the stop entry stays the log's last.
  if (stop_.stop_requested()) return;
  const std::string cmd = common::CommandLine(o.argv);
  if (!status) {
    L.Error("[cronIndex] php cron command failed", log::String("cmd", cmd), log::Err(status.error()));
  } else if (!status->Ok()) {
    L.Error("[cronIndex] php cron command failed", log::String("cmd", cmd), log::String("error", status->Describe()));
  } else {
    L.Debug("[cronIndex] php cron command finished", log::String("cmd", cmd));
  }
}

}  // namespace ordanix::cronctl
