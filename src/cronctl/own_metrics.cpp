// The cron controller's section of the daemon's own metrics (see own_metrics.h).
#include "cronctl/own_metrics.h"

#include <array>
#include <map>
#include <mutex>

#include "telemetry/own_metrics.h"

namespace ordanix::cronctl {
namespace {

using namespace telemetry::own;

// An outcome's position here is its index in PhpJob::runs: kSkippedLock is third, so it is counted
// in runs[2]. Counting and Collect both go through this array, so a new outcome has to be added
// here as well as to the enum and to Label.
constexpr std::array kPhpOutcomes{PhpRunOutcome::kRan,          PhpRunOutcome::kFailed,
                                  PhpRunOutcome::kSkippedLock,  PhpRunOutcome::kSkippedEntry,
                                  PhpRunOutcome::kSkippedDisk,  PhpRunOutcome::kSkippedLimit};
// Gives the index into StateJobs::outcomes in the same way.
constexpr std::array kStateOutcomes{StateJobOutcome::kRan,          StateJobOutcome::kSkippedOffline,
                                    StateJobOutcome::kSkippedRunning, StateJobOutcome::kSkippedLock,
                                    StateJobOutcome::kLockFailed,   StateJobOutcome::kCanceled};

// Upper bounds in seconds: a PHP run lasts seconds to minutes.
constexpr std::array kPhpBounds{0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0, 600.0};
using PhpHistogram = Histogram<kPhpBounds.size()>;

struct PhpJob {
  std::array<Relaxed, kPhpOutcomes.size()> runs{};
  PhpHistogram duration{kPhpBounds};
};

// Holds the counters of each PHP job and the two ends of the list of runs in progress. Collect
// reads the list through PhpRunsInProgress, which locks runsMu itself, so Collect must not hold
// that mutex when it calls it.
struct PhpRuns final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    using prometheus::MetricType;
    auto phpRuns = Family("ordanix_php_runs_total", "PHP cron runs by job and outcome.", MetricType::Counter);
    auto phpDuration = Family("ordanix_php_run_duration_seconds", "Duration of the PHP cron runs that started php.",
                              MetricType::Histogram);
    jobs.ForEach([&](const std::string& job, const PhpJob& j) {
      // Every outcome gets a sample for each job, so those that have not happened yet show as 0.
      for (std::size_t i = 0; i < kPhpOutcomes.size(); ++i) {
        CounterSample(phpRuns, {{"cron_job", job}, {"outcome", std::string(Label(kPhpOutcomes[i]))}}, j.runs[i]);
      }
      j.duration.Fill(Sample(phpDuration, {{"cron_job", job}}));
    });
    out.push_back(std::move(phpRuns));
    out.push_back(std::move(phpDuration));

    // Every job seen, 0 when none of its runs is in progress.
    std::map<std::string, std::pair<std::size_t, double>> progress;
    // The bare lookup inserts {0, 0.0} for a job not in the map yet, which is what keeps idle jobs
    // in both gauges.
    jobs.ForEach([&](const std::string& job, const PhpJob&) { progress[job]; });
    for (const auto& r : PhpRunsInProgress()) {
      auto& [n, oldest] = progress[r.job];
      ++n;
      // The largest age is kept whatever the list's order: runs of 12 s and 3 s for one job give a
      // count of 2 and an oldest of 12.
      oldest = std::max(oldest, std::chrono::duration<double>(r.age).count());
    }
    auto inProgress =
        Family("ordanix_php_runs_in_progress", "PHP cron runs whose php has not ended, by job.", MetricType::Gauge);
    auto oldest = Family("ordanix_php_run_oldest_seconds",
                         "Age of the oldest PHP cron run in progress, by job; 0 when none is.", MetricType::Gauge);
    for (const auto& [job, v] : progress) {
      Sample(inProgress, {{"cron_job", job}}).gauge.value = static_cast<double>(v.first);
      Sample(oldest, {{"cron_job", job}}).gauge.value = v.second;
    }
    out.push_back(std::move(inProgress));
    out.push_back(std::move(oldest));
  }

  mutable ByLabel<PhpJob> jobs;
  mutable std::mutex runsMu;  // guards the list of runs in progress and each mark's links
  // The ends of a list linked through the marks themselves; both are null when no run is in
  // progress. The list owns nothing: a mark leaves it in its own destructor.
  PhpRunInProgress* oldestRun = nullptr;
  PhpRunInProgress* newestRun = nullptr;
};

struct StateJobs final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    using prometheus::MetricType;
    auto stateJobs = Family("ordanix_state_jobs_total", "State jobs by outcome.", MetricType::Counter);
    for (std::size_t i = 0; i < kStateOutcomes.size(); ++i) {
      CounterSample(stateJobs, {{"outcome", std::string(Label(kStateOutcomes[i]))}}, outcomes[i]);
    }
    out.push_back(std::move(stateJobs));
    auto lateness = Family("ordanix_state_job_start_lateness_seconds",
                           "How late state jobs started after the time they were due.", MetricType::Histogram);
    startLateness.Fill(Sample(lateness, {}));
    out.push_back(std::move(lateness));
  }

  std::array<Relaxed, kStateOutcomes.size()> outcomes{};
  ShortHistogram startLateness{kShortBounds};
};

struct RuleStateWrites final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    writes.Collect(out, "ordanix_rule_state_writes_total", "Rule-state writes to the console database.",
                   "ordanix_rule_state_write_failures_total", "Rule-state writes to the console database that failed.");
  }

  CountWithFailures writes;
};

struct Pushes final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    auto pushFamily =
        Family("ordanix_pushes_total", "Health pushes to the Pushgateway by outcome.", prometheus::MetricType::Counter);
    // The indexes must agree with CountPush, which adds to 0 for ok and to 1 for failed.
    CounterSample(pushFamily, {{"outcome", "ok"}}, byOutcome[0]);
    CounterSample(pushFamily, {{"outcome", "failed"}}, byOutcome[1]);
    out.push_back(std::move(pushFamily));
  }

  std::array<Relaxed, 2> byOutcome{};  // ok, failed
};

struct Tenants final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    auto tenantFamily = Family("ordanix_tenants_running", "Tenants whose cron task runs.", prometheus::MetricType::Gauge);
    Sample(tenantFamily, {}).gauge.value = static_cast<double>(running.load(kRelaxed));
    out.push_back(std::move(tenantFamily));
  }

  // Signed, because AddTenantsRunning also takes negative steps.
  std::atomic<int64_t> running{0};
};

// The counting functions reach their section through accessors like this one. A new section needs
// its own, and a call in kAdded below to be shown before its first event.
PhpRuns& phpRuns() { return telemetry::OwnSectionOf<PhpRuns, telemetry::OwnOrder::kPhpRuns>(); }
StateJobs& stateJobs() { return telemetry::OwnSectionOf<StateJobs, telemetry::OwnOrder::kStateJobs>(); }
RuleStateWrites& ruleStateWrites() {
  return telemetry::OwnSectionOf<RuleStateWrites, telemetry::OwnOrder::kRuleStateWrites>();
}
Pushes& pushes() { return telemetry::OwnSectionOf<Pushes, telemetry::OwnOrder::kPushes>(); }
Tenants& tenants() { return telemetry::OwnSectionOf<Tenants, telemetry::OwnOrder::kTenants>(); }

// Added at start, so that a scrape shows the zeros before the first event.
[[maybe_unused]] const bool kAdded = (phpRuns(), stateJobs(), ruleStateWrites(), pushes(), tenants(), true);

}  // namespace

// The texts are label values of exported series, so changing one starts a new series and breaks
// queries on the old. The return after the switch is reached only by a value outside the enum.
std::string_view Label(PhpRunOutcome o) {
  switch (o) {
    case PhpRunOutcome::kRan: return "ran";
    case PhpRunOutcome::kFailed: return "failed";
    case PhpRunOutcome::kSkippedLock: return "skipped_lock";
    case PhpRunOutcome::kSkippedEntry: return "skipped_entry";
    case PhpRunOutcome::kSkippedDisk: return "skipped_disk";
    case PhpRunOutcome::kSkippedLimit: return "skipped_limit";
  }
  return "unknown";
}

std::string_view Label(StateJobOutcome o) {
  switch (o) {
    case StateJobOutcome::kRan: return "ran";
    case StateJobOutcome::kSkippedOffline: return "skipped_offline";
    case StateJobOutcome::kSkippedRunning: return "skipped_running";
    case StateJobOutcome::kSkippedLock: return "skipped_lock";
    case StateJobOutcome::kLockFailed: return "lock_failed";
    case StateJobOutcome::kCanceled: return "canceled";
  }
  return "unknown";
}

void CountPhpRun(std::string_view job, PhpRunOutcome outcome, std::chrono::nanoseconds duration) {
  PhpJob& j = phpRuns().jobs.Get(job);
  j.runs[IndexOf(kPhpOutcomes, outcome)].fetch_add(1, kRelaxed);
  // Skipped runs started no php and would pull the histogram towards 0. A caller that reports kRan
  // or kFailed without a duration has the default 0 observed.
  if (outcome == PhpRunOutcome::kRan || outcome == PhpRunOutcome::kFailed) j.duration.Observe(duration);
}

void CountPhpStartFailure(std::string_view job) {
  // Adds to the counter directly, because CountPhpRun with kFailed would also observe a duration
  // of 0.
  phpRuns().jobs.Get(job).runs[IndexOf(kPhpOutcomes, PhpRunOutcome::kFailed)].fetch_add(1, kRelaxed);
}

// Takes two clocks: since_ is the wall time to show, while started_ is steady, so a change of the
// system time does not distort the age. The list keeps this object's address, so the mark must
// stay where it was made until it is destroyed.
PhpRunInProgress::PhpRunInProgress(std::string_view job, std::string_view key, int64_t pid)
    : job_(job), key_(key), pid_(pid), since_(std::chrono::system_clock::now()), started_(std::chrono::steady_clock::now()) {
  PhpRuns& runs = phpRuns();
  std::lock_guard lock(runs.runsMu);
  // Appended at the newest end, which keeps the list oldest first without a search. The start
  // times are read before the lock, so two marks made at the same moment may be linked in the
  // opposite order.
  prev_ = runs.newestRun;
  if (prev_) prev_->next_ = this;
  else runs.oldestRun = this;
  runs.newestRun = this;
}

// Unlinks in constant time from any place in the list. With A, B, C in progress and B ending, A
// and C are joined and both ends stay; when the only mark goes, both ends become null.
PhpRunInProgress::~PhpRunInProgress() {
  PhpRuns& runs = phpRuns();
  std::lock_guard lock(runs.runsMu);
  if (prev_) prev_->next_ = next_;
  else runs.oldestRun = next_;
  if (next_) next_->prev_ = prev_;
  else runs.newestRun = prev_;
}

std::vector<PhpRunView> PhpRunsInProgress() {
  std::vector<PhpRunView> out;
  PhpRuns& runs = phpRuns();
  std::lock_guard lock(runs.runsMu);
  // Read once, under the lock, so the ages are all measured at one moment and none is negative:
  // each listed mark read its start time before it was linked.
  const auto now = std::chrono::steady_clock::now();
  for (const PhpRunInProgress* r = runs.oldestRun; r; r = r->next_) {
    // The strings are copied while the lock is held: a mark's destructor needs the same mutex, so
    // neither the mark nor the run's strings it views can go away during the walk.
    out.push_back({std::string(r->job_), std::string(r->key_), r->pid_, r->since_, now - r->started_});
  }
  return out;
}

void CountStateJob(StateJobOutcome outcome) {
  stateJobs().outcomes[IndexOf(kStateOutcomes, outcome)].fetch_add(1, kRelaxed);
}

void ObserveStateJobLateness(std::chrono::nanoseconds late) { stateJobs().startLateness.Observe(late); }

void CountRuleStateWrite(bool ok) { ruleStateWrites().writes.Count(ok); }

void CountPush(bool ok) { pushes().byOutcome[ok ? 0 : 1].fetch_add(1, kRelaxed); }

// Starts and stops must be reported in equal amounts, since the gauge is nothing but the sum of
// these steps: +3 and then -1 shows 2.
void AddTenantsRunning(int64_t delta) { tenants().running.fetch_add(delta, kRelaxed); }

}  // namespace ordanix::cronctl
