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

#include "base/fs.h"
#include "config/config.h"
#include "cronctl/dist_lock.h"
#include "cronctl/own_metrics.h"
#include "log/logger.h"
#include "runtime/process.h"

namespace ordanix::cronctl {

namespace {

// A run of the job for the key from its checks to its end, within the bound.
class RunSlot {
 public:
  RunSlot(PhpRunner& r, const std::string& key, const std::string& job) : r_(r), key_(key), job_(job) {
    in_ = r_.enter(key_, job_);
  }
  ~RunSlot() {
    if (in_) r_.leave(key_, job_);
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  explicit operator bool() const { return in_; }

 private:
  PhpRunner& r_;
  const std::string& key_;
  const std::string& job_;
  bool in_ = false;
};

}  // namespace

std::string EntryPath(const std::string& endpointDir, const std::string& job) {
  if (job == "artisan_schedule") {
    // Cannot fail with up = 3.
    auto webapi = base::ResolvePath(endpointDir, 3, {"webapi"});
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

bool PhpRunner::enter(const std::string& key, const std::string& job) {
  std::lock_guard lock(inProgressMu_);
  auto it = inProgress_.find(RunKeyLess::View(key, job));
  if (it == inProgress_.end()) it = inProgress_.emplace(std::pair(key, job), 0).first;
  if (it->second >= kMaxRunsInProgress) return false;
  ++it->second;
  return true;
}

void PhpRunner::leave(const std::string& key, const std::string& job) {
  std::lock_guard lock(inProgressMu_);
  if (auto it = inProgress_.find(RunKeyLess::View(key, job)); it != inProgress_.end() && it->second > 0) --it->second;
}

void PhpRunner::runCron(const std::string& key, const std::string& job) {
  const auto started = Clock::now();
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

  if (!base::PathExist(entry)) {
    L.Error("[cronIndex] run cron " + job + " skip,  endpoint not accessable", log::String("cmd", entry));
    cronctl::CountPhpRun(job, cronctl::PhpRunOutcome::kSkippedEntry);
    return;
  }
  if (DiskAlmostFull(host::DiskUsage(cfg->Cron.EndpointDir))) {
    L.Error("[cronIndex] run cron " + job + " skip,  endpoint path space is almost full", log::String("cmd", entry));
    cronctl::CountPhpRun(job, cronctl::PhpRunOutcome::kSkippedDisk);
    return;
  }

  // A hung script would otherwise add a child and a thread every period.
  RunSlot slot(*this, key, job);
  if (!slot) {
    L.Error("[cronIndex] run cron " + job + " skip,  too many runs in progress", log::String("cmd", entry),
            log::Int("running", static_cast<int64_t>(kMaxRunsInProgress)));
    cronctl::CountPhpRun(job, cronctl::PhpRunOutcome::kSkippedLimit);
    return;
  }

  // Released on every way out below, not before the hold. The reset's entry
  // counts its 6 h from each host's own start, so the hosts' attempts never meet
  // at one slot: a hold would only widen its clash with the index slots that
  // share its key.
  const auto holdUntil = job == "reset_abnormal_progress" ? started : started + kPhpLockHold;
  DistLock lock = DistLock::Take(state_->locks, key, kPhpLock, stop_.get_token(), holdUntil);
  switch (lock.Outcome()) {
    case LockTaken::kCanceled:
      return;
    case LockTaken::kOthersHold:
    case LockTaken::kFailed:
      cronctl::CountPhpRun(job, cronctl::PhpRunOutcome::kSkippedLock);
      return;
    case LockTaken::kNoLock:
    case LockTaken::kHeld:
      break;
  }

  const std::string shown = job == "artisan_schedule" ? "tenancy:run" : job;
  const std::string failed = "[cronIndex] 'php index.php cron " + shown + "' command execution failed";
  // php is looked up at every run, so a php installed later is found.
  auto php = runtime::FindProgram("php", state_->env.searchPath);
  if (!php) L.Fatal(failed, log::Err(php.error()));

  runtime::SpawnOptions o;
  o.argv.push_back(*php);
  for (auto& a : JobArguments(entry, job, key)) o.argv.push_back(std::move(a));
  o.envRef = &state_->env.entries;  // lives as long as state_; no copy per run
  if (stop_.stop_requested()) return;
  auto proc = runtime::Spawn(o);
  if (!proc && proc.error().Kind() == ErrorKind::kUnavailable) {
    // Out of processes, memory or descriptors for a moment: this run only.
    // The lock goes back at once, so a host still inside its spread can run it.
    L.Error(failed, log::Err(proc.error()));
    lock.Release(true);
    cronctl::CountPhpStartFailure(job);
    return;
  }
  if (!proc) L.Fatal(failed, log::Err(proc.error()));
  const cronctl::PhpRunInProgress inProgress(job, key, proc->Pid());
  {
    std::lock_guard guard(childrenMu_);
    children_.insert(proc->Pid());
    // A Stop that ran between the check above and the insert did not see it.
    if (stop_.stop_requested()) ::kill(proc->Pid(), SIGKILL);
  }
  L.Debug("[cronIndex] Waiting for php cron command to finish...");
  const auto childStarted = std::chrono::steady_clock::now();
  waitChild(proc->Pid());
  auto status = proc->Wait(Ctx::Background());
  cronctl::CountPhpRun(job, status && status->Ok() ? cronctl::PhpRunOutcome::kRan : cronctl::PhpRunOutcome::kFailed,
                       std::chrono::steady_clock::now() - childStarted);
  // Killed by the stop: no failure of the job, and the stop entry stays the log's last.
  if (stop_.stop_requested()) return;
  const std::string cmd = runtime::CommandLine(o.argv);
  if (!status) {
    L.Error("[cronIndex] php cron command failed", log::String("cmd", cmd), log::Err(status.error()));
  } else if (!status->Ok()) {
    L.Error("[cronIndex] php cron command failed", log::String("cmd", cmd), log::String("error", status->Describe()));
  } else {
    L.Debug("[cronIndex] php cron command finished", log::String("cmd", cmd));
  }
}

}  // namespace ordanix::cronctl
