// The daemon's own metrics (ordanix_*): what an operator of this daemon watches
// beside the console's health. One process-wide set of counters, like the
// logger, as hot paths update them; the program puts them on its registry at
// start (RegisterOwnMetrics). Every update is a relaxed atomic add (a labelled family with open
// label values, the PHP job and the RPC method, looks its child up under a
// shared lock first), so the hot paths that report here do not slow down.
// The PHP job's label is `cron_job`: `job` is the label the scraper sets on
// every series, and a clash would rename ours to exported_job.
//
//   metrics::CountStateJob(metrics::StateJobOutcome::kRan);
//   metrics::ObserveRpcCall("node.ping", metrics::RpcOutcomeOf(result), elapsed);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace prometheus {
class Collectable;
}

namespace ordanix::metrics {

enum class PhpRunOutcome { kRan, kFailed, kSkippedLock, kSkippedEntry, kSkippedDisk, kSkippedLimit };
enum class StateJobOutcome { kRan, kSkippedOffline, kSkippedRunning, kSkippedLock, kLockFailed, kCanceled };
enum class RpcOutcome { kOk, kError, kTimeout };
enum class LockBackend { kRedis, kRedlock };
// kBusy: another holder has it; kError: the back end could not be asked; kCanceled:
// the wait was cut (a stop), which is no fault of the back end.
enum class LockOutcome { kAcquired, kBusy, kError, kCanceled };

// The label value of each outcome, as exposed.
std::string_view Label(PhpRunOutcome o);
std::string_view Label(StateJobOutcome o);
std::string_view Label(RpcOutcome o);
std::string_view Label(LockBackend b);
std::string_view Label(LockOutcome o);

// A job or method label takes at most this many distinct values; later ones are
// counted under "other", so an unexpected caller cannot grow the exposition.
inline constexpr std::size_t kMaxLabelValues = 32;
inline constexpr std::string_view kOtherLabel = "other";

// `duration` is observed for runs that started php (ran or failed) only.
void CountPhpRun(std::string_view job, PhpRunOutcome outcome, std::chrono::nanoseconds duration = {});
// A run whose php could not be started (a passing shortage): failed, no duration.
void CountPhpStartFailure(std::string_view job);
void CountStateJob(StateJobOutcome outcome);
// Start of the job body minus the time it was due; an early start counts as 0.
void ObserveStateJobLateness(std::chrono::nanoseconds late);
void CountRuleStateWrite(bool ok);
void ObserveRpcCall(std::string_view method, RpcOutcome outcome, std::chrono::nanoseconds duration);
void CountLock(LockBackend backend, LockOutcome outcome);
void CountPush(bool ok);
void CountConfigReload(bool ok);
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
  PhpRunInProgress* prev_ = nullptr;  // the list of marks, oldest first, under the registry's lock
  PhpRunInProgress* next_ = nullptr;
};
// The runs in progress, oldest first.
std::vector<PhpRunView> PhpRunsInProgress();

// kTimeout for an error of that kind, kError for any other, kOk for a value.
template <class T>
RpcOutcome RpcOutcomeOf(const Result<T>& r) {
  if (r) return RpcOutcome::kOk;
  return r.error().Kind() == ErrorKind::kTimeout ? RpcOutcome::kTimeout : RpcOutcome::kError;
}

// The collectable holding them all (tests collect it directly).
std::shared_ptr<const prometheus::Collectable> OwnMetrics();

class Registry;
// Puts OwnMetrics() on `registry`: the program does so on its own at start, so
// that a scrape shows the zeros before the first event (a rate over a series
// that appears late misses its first count). Refused when already there.
Status RegisterOwnMetrics(Registry& registry);

}  // namespace ordanix::metrics
