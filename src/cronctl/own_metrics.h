// The cron controller's own metrics: PHP runs by job and outcome and the runs in
// progress, state jobs by outcome and their start lateness, rule-state writes,
// health pushes and the tenants running. Their families are a section of the
// daemon's own metrics (telemetry/own_metrics.h), there from the start.
// The PHP job's label is `cron_job`: `job` is the label the scraper sets on every
// series, and a clash would rename ours to exported_job.
//
//   cronctl::CountStateJob(cronctl::StateJobOutcome::kRan);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ordanix::cronctl {

enum class PhpRunOutcome { kRan, kFailed, kSkippedLock, kSkippedEntry, kSkippedDisk, kSkippedLimit };
enum class StateJobOutcome { kRan, kSkippedOffline, kSkippedRunning, kSkippedLock, kLockFailed, kCanceled };

// The label value of each outcome, as exposed.
std::string_view Label(PhpRunOutcome o);
std::string_view Label(StateJobOutcome o);

// `duration` is observed for runs that started php (ran or failed) only.
void CountPhpRun(std::string_view job, PhpRunOutcome outcome, std::chrono::nanoseconds duration = {});
// A run whose php could not be started (a passing shortage): failed, no duration.
void CountPhpStartFailure(std::string_view job);
void CountStateJob(StateJobOutcome outcome);
// Start of the job body minus the time it was due; an early start counts as 0.
void ObserveStateJobLateness(std::chrono::nanoseconds late);
void CountRuleStateWrite(bool ok);
void CountPush(bool ok);
// Tenants whose cron task started (positive) or stopped (negative).
void AddTenantsRunning(int64_t delta);

// One PHP child in progress, from its start to its end: listed by
// PhpRunsInProgress (the status page) and exported per job as
// ordanix_php_runs_in_progress and ordanix_php_run_oldest_seconds.
struct PhpRunView {
  std::string job, key;
  int64_t pid = 0;
  std::chrono::system_clock::time_point since;
  std::chrono::steady_clock::duration age{};
};
class PhpRunInProgress {
 public:
  // `job` and `key` must outlive the mark (the run's own strings): marking a
  // run copies and allocates nothing, as thousands start at one boundary.
  PhpRunInProgress(std::string_view job, std::string_view key, int64_t pid);
  ~PhpRunInProgress();
  PhpRunInProgress(const PhpRunInProgress&) = delete;
  PhpRunInProgress& operator=(const PhpRunInProgress&) = delete;

 private:
  friend std::vector<PhpRunView> PhpRunsInProgress();
  std::string_view job_, key_;
  int64_t pid_;
  std::chrono::system_clock::time_point since_;
  std::chrono::steady_clock::time_point started_;
  PhpRunInProgress* prev_ = nullptr;  // the list of marks, oldest first, under the runs' lock
  PhpRunInProgress* next_ = nullptr;
};
// The runs in progress, oldest first.
std::vector<PhpRunView> PhpRunsInProgress();

}  // namespace ordanix::cronctl
