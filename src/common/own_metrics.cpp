// The daemon's own metrics (see own_metrics.h). prometheus-cpp's histogram
// takes a mutex on every observation, so the counters and histograms here are
// plain atomics turned into metric families when scraped.
#include "common/own_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "common/metrics_registry.h"

namespace ordanix::metrics {
namespace {

// Counts what the daemon does and renders the counts as metric families on a scrape. The Count and
// Observe functions reach one shared Own object through own(), turn an outcome into an array slot
// with indexOf and add to an atomic there; Collect walks the same arrays to write the samples. PHP
// runs in progress are kept apart, as a linked list of PhpRunInProgress marks under runsMu, which
// PhpRunsInProgress copies out. Updates go on during a scrape, so its families are not a snapshot
// of one instant.
constexpr std::array kPhpOutcomes{PhpRunOutcome::kRan,          PhpRunOutcome::kFailed,
                                  PhpRunOutcome::kSkippedLock,  PhpRunOutcome::kSkippedEntry,
                                  PhpRunOutcome::kSkippedDisk,  PhpRunOutcome::kSkippedLimit};
constexpr std::array kStateOutcomes{StateJobOutcome::kRan,          StateJobOutcome::kSkippedOffline,
                                    StateJobOutcome::kSkippedRunning, StateJobOutcome::kSkippedLock,
                                    StateJobOutcome::kLockFailed,   StateJobOutcome::kCanceled};
constexpr std::array kRpcOutcomes{RpcOutcome::kOk, RpcOutcome::kError, RpcOutcome::kTimeout};
constexpr std::array kBackends{LockBackend::kRedis, LockBackend::kRedlock};
constexpr std::array kLockOutcomes{LockOutcome::kAcquired, LockOutcome::kBusy, LockOutcome::kError,
                                   LockOutcome::kCanceled};

// Upper bounds in seconds. A PHP run lasts seconds to minutes; an RPC call and a
// start lateness are milliseconds when healthy, seconds when not.
constexpr std::array kPhpBounds{0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 120.0, 300.0, 600.0};
// Bounds must ascend, because Observe finds the bucket by binary search.
constexpr std::array kShortBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0};

// The position in the array is the counter's slot: LockOutcome::kError gives 2. A value that is
// not listed gives N, one past the last slot, so a new enumerator has to be added to its array as
// well as to Label.
template <class E, std::size_t N>
constexpr std::size_t indexOf(const std::array<E, N>& all, E e) {
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), e) - all.begin());
}

using Relaxed = std::atomic<uint64_t>;
// Relaxed order is enough because no other data is published through these counters: each add is
// still counted exactly, only the order between different counters is left open.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Each observation touches one bucket and the sum; the cumulative form that the exposition needs
// is built in Fill. With kShortBounds, 3 ms lands in slot 2 (bound 0.005), and Fill then counts it
// in that bucket and all later ones.
template <std::size_t N>
class Histogram {
 public:
  explicit Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {
    // Whole nanoseconds let Observe compare integers. Adding 0.5 rounds to the nearest one, so a
    // product that falls just short of 2500000 does not lose a nanosecond.
    for (std::size_t i = 0; i < N; ++i) boundsNs_[i] = static_cast<int64_t>(bounds[i] * 1e9 + 0.5);
  }

  void Observe(std::chrono::nanoseconds d) {
    // A negative duration, such as an early start, becomes 0; cast to the unsigned sum it would
    // wrap to a huge value.
    const int64_t ns = std::max<int64_t>(0, d.count());
    // "le" is inclusive: the first bound at or above the value.
    const auto at = std::lower_bound(boundsNs_.begin(), boundsNs_.end(), ns) - boundsNs_.begin();
    // A value above the last bound gives index N, the extra slot that Fill exposes as +Inf.
    counts_[static_cast<std::size_t>(at)].fetch_add(1, kRelaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(ns), kRelaxed);
  }

  void Fill(prometheus::ClientMetric& m) const {
    uint64_t running = 0;
    m.histogram.bucket.clear();
    // Runs through N inclusive, as there is one more count than there are bounds.
    for (std::size_t i = 0; i <= N; ++i) {
      running += counts_[i].load(kRelaxed);
      prometheus::ClientMetric::Bucket b;
      b.cumulative_count = running;
      b.upper_bound = i < N ? bounds_[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(b);
    }
    // The count is the +Inf bucket, so the two always agree in one scrape.
    m.histogram.sample_count = running;
    m.histogram.sample_sum = static_cast<double>(sumNs_.load(kRelaxed)) / 1e9;
  }

 private:
  std::array<double, N> bounds_;
  std::array<int64_t, N> boundsNs_{};
  // Per bucket, not cumulative.
  std::array<Relaxed, N + 1> counts_{};
  Relaxed sumNs_{0};
};

using ShortHistogram = Histogram<kShortBounds.size()>;
using PhpHistogram = Histogram<kPhpBounds.size()>;

// The atomics make this type neither copyable nor movable, which is why ByLabel holds its children
// by pointer. The slots of runs follow kPhpOutcomes.
struct PhpJob {
  std::array<Relaxed, kPhpOutcomes.size()> runs{};
  PhpHistogram duration{kPhpBounds};
};

struct RpcMethod {
  std::array<Relaxed, kRpcOutcomes.size()> calls{};
  ShortHistogram duration{kShortBounds};
};

// Children by an open label value, at most kMaxLabelValues of them plus "other".
// Children are never removed, so a pointer handed out stays valid.
template <class Child>
class ByLabel {
 public:
  // Finds or creates the child for a label value. A known value needs only the shared lock, so
  // callers counting different jobs do not hold each other up; creating one takes the exclusive
  // lock.
  Child& Get(std::string_view value) {
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(value); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    // Another thread may have added the value between the two locks, so it is looked up again
    // before the limit is applied.
    if (auto it = children_.find(value); it != children_.end()) return *it->second;
    // With 32 children present, a 33rd distinct value is redirected to "other", whose own entry
    // may bring the map to 33. Values already known returned above and keep their own child.
    if (children_.size() >= kMaxLabelValues) value = kOtherLabel;
    auto& slot = children_[std::string(value)];
    // The slot is already filled when an earlier value was redirected to "other".
    if (!slot) slot = std::make_unique<Child>();
    return *slot;
  }

  template <class F>
  void ForEach(F&& f) const {
    // The lock is held while f runs, so f must not call Get on the same object. Counts in the
    // children can still change meanwhile.
    std::shared_lock lock(mu_);
    for (const auto& [value, child] : children_) f(value, *child);
  }

 private:
  mutable std::shared_mutex mu_;  // guards children_
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children_;
};

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// The reference points into f.metric and is good only until the next sample is added to the same
// family, so callers fill it at once.
prometheus::ClientMetric& sample(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric& m = f.metric.emplace_back();
  m.label = std::move(labels);
  return m;
}

void counterSample(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels,
                   const Relaxed& v) {
  sample(f, std::move(labels)).counter.value = static_cast<double>(v.load(kRelaxed));
}

class Own final : public prometheus::Collectable {
 public:
  // Builds every family afresh on each scrape. The PHP and RPC families have no samples until a
  // first job or method is seen, and MergeFamilies drops them until then.
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;

    auto phpRuns = family("ordanix_php_runs_total", "PHP cron runs by job and outcome.", MetricType::Counter);
    auto phpDuration =
        family("ordanix_php_run_duration_seconds", "Duration of the PHP cron runs that started php.",
               MetricType::Histogram);
    php.ForEach([&](const std::string& job, const PhpJob& j) {
      // All outcomes are written, zeros included, so a job's series appear together with its first
      // count.
      for (std::size_t i = 0; i < kPhpOutcomes.size(); ++i) {
        counterSample(phpRuns, {{"cron_job", job}, {"outcome", std::string(Label(kPhpOutcomes[i]))}}, j.runs[i]);
      }
      j.duration.Fill(sample(phpDuration, {{"cron_job", job}}));
    });
    out.push_back(std::move(phpRuns));
    out.push_back(std::move(phpDuration));

    // Every job seen, 0 when none of its runs is in progress.
    std::map<std::string, std::pair<std::size_t, double>> progress;
    // Indexing alone inserts the pair {0, 0.0}, which stays as it is for a job without a run in
    // progress.
    php.ForEach([&](const std::string& job, const PhpJob&) { progress[job]; });
    // PhpRunsInProgress takes runsMu itself, so it must not be held here. Two runs of one job aged
    // 40 s and 5 s give {2, 40}.
    for (const auto& r : PhpRunsInProgress()) {
      auto& [n, oldest] = progress[r.job];
      ++n;
      // Taking the maximum does not rely on list order: a mark reads its start time before it gets
      // the lock, so two marks may be linked the other way round.
      oldest = std::max(oldest, std::chrono::duration<double>(r.age).count());
    }
    auto inProgress =
        family("ordanix_php_runs_in_progress", "PHP cron runs whose php has not ended, by job.", MetricType::Gauge);
    auto oldest = family("ordanix_php_run_oldest_seconds",
                         "Age of the oldest PHP cron run in progress, by job; 0 when none is.", MetricType::Gauge);
    for (const auto& [job, v] : progress) {
      sample(inProgress, {{"cron_job", job}}).gauge.value = static_cast<double>(v.first);
      sample(oldest, {{"cron_job", job}}).gauge.value = v.second;
    }
    out.push_back(std::move(inProgress));
    out.push_back(std::move(oldest));

    auto stateJobs = family("ordanix_state_jobs_total", "State jobs by outcome.", MetricType::Counter);
    for (std::size_t i = 0; i < kStateOutcomes.size(); ++i) {
      counterSample(stateJobs, {{"outcome", std::string(Label(kStateOutcomes[i]))}}, state[i]);
    }
    out.push_back(std::move(stateJobs));
    auto lateness = family("ordanix_state_job_start_lateness_seconds",
                           "How late state jobs started after the time they were due.", MetricType::Histogram);
    stateLateness.Fill(sample(lateness, {}));
    out.push_back(std::move(lateness));

    auto writes = family("ordanix_rule_state_writes_total", "Rule-state writes to the console database.",
                         MetricType::Counter);
    counterSample(writes, {}, ruleWrites);
    out.push_back(std::move(writes));
    auto writeFailures = family("ordanix_rule_state_write_failures_total",
                                "Rule-state writes to the console database that failed.", MetricType::Counter);
    counterSample(writeFailures, {}, ruleWriteFailures);
    out.push_back(std::move(writeFailures));

    auto rpcCalls = family("ordanix_rpc_calls_total", "RPC calls by method and outcome.", MetricType::Counter);
    auto rpcDuration = family("ordanix_rpc_call_duration_seconds", "Duration of the RPC calls by method.",
                              MetricType::Histogram);
    rpc.ForEach([&](const std::string& method, const RpcMethod& m) {
      for (std::size_t i = 0; i < kRpcOutcomes.size(); ++i) {
        counterSample(rpcCalls, {{"method", method}, {"outcome", std::string(Label(kRpcOutcomes[i]))}}, m.calls[i]);
      }
      m.duration.Fill(sample(rpcDuration, {{"method", method}}));
    });
    out.push_back(std::move(rpcCalls));
    out.push_back(std::move(rpcDuration));

    auto lockFamily = family("ordanix_lock_acquisitions_total",
                             "Distributed-lock acquisitions by back end and outcome.", MetricType::Counter);
    // Writes each pairing of back end and outcome, 2 x 4 = 8 samples, whether or not it has
    // occurred.
    for (std::size_t b = 0; b < kBackends.size(); ++b) {
      for (std::size_t o = 0; o < kLockOutcomes.size(); ++o) {
        counterSample(lockFamily,
                      {{"backend", std::string(Label(kBackends[b]))}, {"outcome", std::string(Label(kLockOutcomes[o]))}},
                      locks[b][o]);
      }
    }
    out.push_back(std::move(lockFamily));

    auto pushFamily = family("ordanix_pushes_total", "Health pushes to the Pushgateway by outcome.",
                             MetricType::Counter);
    // Slot 0 is ok and slot 1 failed, as CountPush chooses them.
    counterSample(pushFamily, {{"outcome", "ok"}}, pushes[0]);
    counterSample(pushFamily, {{"outcome", "failed"}}, pushes[1]);
    out.push_back(std::move(pushFamily));

    auto reloadFamily =
        family("ordanix_config_reloads_total", "Configuration reloads after a change of the file.", MetricType::Counter);
    counterSample(reloadFamily, {}, reloads);
    out.push_back(std::move(reloadFamily));
    auto reloadFailures = family("ordanix_config_reload_failures_total",
                                 "Configuration reloads that kept the previous settings.", MetricType::Counter);
    counterSample(reloadFailures, {}, reloadFailed);
    out.push_back(std::move(reloadFailures));

    auto tenantFamily = family("ordanix_tenants_running", "Tenants whose cron task runs.", MetricType::Gauge);
    sample(tenantFamily, {}).gauge.value = static_cast<double>(tenants.load(kRelaxed));
    out.push_back(std::move(tenantFamily));
    return out;
  }

  mutable ByLabel<PhpJob> php;
  mutable std::mutex runsMu;  // guards the list of runs in progress and each mark's links
  // Both ends are null when nothing runs. The list does not own the marks; each one links and
  // unlinks itself.
  PhpRunInProgress* oldestRun = nullptr;
  PhpRunInProgress* newestRun = nullptr;
  std::array<Relaxed, kStateOutcomes.size()> state{};
  ShortHistogram stateLateness{kShortBounds};
  Relaxed ruleWrites{0};
  Relaxed ruleWriteFailures{0};
  mutable ByLabel<RpcMethod> rpc;
  std::array<std::array<Relaxed, kLockOutcomes.size()>, kBackends.size()> locks{};
  std::array<Relaxed, 2> pushes{};  // ok, failed
  Relaxed reloads{0};
  Relaxed reloadFailed{0};
  // Signed and exposed as a gauge, as it goes down when tenants stop.
  std::atomic<int64_t> tenants{0};
};

// Shared ownership lets a registry hold the same object that the counting functions update.
std::shared_ptr<Own> made() {
  // Counted from process start; the program registers them on its registry.
  static const std::shared_ptr<Own> own = std::make_shared<Own>();
  return own;
}

// Keeps the plain pointer, so that a count does not pay for copying the shared_ptr and its
// reference count.
Own& own() {
  static Own* const o = made().get();
  return *o;
}

// Made at start, so that the counts of hot paths never pay for the first use.
[[maybe_unused]] const bool kMadeAtStart = (made(), true);

}  // namespace

// These strings are the exposed label values, so changing one starts a new series. The final
// return is reached only by a value outside the named enumerators.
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

std::string_view Label(RpcOutcome o) {
  switch (o) {
    case RpcOutcome::kOk: return "ok";
    case RpcOutcome::kError: return "error";
    case RpcOutcome::kTimeout: return "timeout";
  }
  return "unknown";
}

std::string_view Label(LockBackend b) {
  switch (b) {
    case LockBackend::kRedis: return "redis";
    case LockBackend::kRedlock: return "redlock";
  }
  return "unknown";
}

std::string_view Label(LockOutcome o) {
  switch (o) {
    case LockOutcome::kAcquired: return "acquired";
    case LockOutcome::kBusy: return "busy";
    case LockOutcome::kError: return "error";
    case LockOutcome::kCanceled: return "canceled";
  }
  return "unknown";
}

// A skipped run raises its outcome counter but leaves the histogram alone, so quick skips do not
// pull the durations down.
void CountPhpRun(std::string_view job, PhpRunOutcome outcome, std::chrono::nanoseconds duration) {
  PhpJob& j = own().php.Get(job);
  j.runs[indexOf(kPhpOutcomes, outcome)].fetch_add(1, kRelaxed);
  if (outcome == PhpRunOutcome::kRan || outcome == PhpRunOutcome::kFailed) j.duration.Observe(duration);
}

// Adds to the failed counter only, so ran plus failed can exceed the histogram's count by the
// number of such starts.
void CountPhpStartFailure(std::string_view job) {
  own().php.Get(job).runs[indexOf(kPhpOutcomes, PhpRunOutcome::kFailed)].fetch_add(1, kRelaxed);
}

// Appends the mark at the newest end. It keeps two clocks: the system time tells when the run
// began, and the steady time gives an age that clock changes cannot distort.
PhpRunInProgress::PhpRunInProgress(std::string_view job, std::string_view key, int64_t pid)
    : job_(job), key_(key), pid_(pid), since_(std::chrono::system_clock::now()), started_(std::chrono::steady_clock::now()) {
  Own& o = own();
  std::lock_guard lock(o.runsMu);
  prev_ = o.newestRun;
  // Without a predecessor the list was empty, and this mark becomes both ends.
  if (prev_) prev_->next_ = this;
  else o.oldestRun = this;
  o.newestRun = this;
}

// Unlinks without a search. From A, B, C, ending B joins A to C and moves neither end; ending a
// sole mark sets both ends to null. The lock keeps a reader from following a mark that is going
// away.
PhpRunInProgress::~PhpRunInProgress() {
  Own& o = own();
  std::lock_guard lock(o.runsMu);
  if (prev_) prev_->next_ = next_;
  else o.oldestRun = next_;
  if (next_) next_->prev_ = prev_;
  else o.newestRun = prev_;
}

std::vector<PhpRunView> PhpRunsInProgress() {
  Own& o = own();
  std::vector<PhpRunView> out;
  // Held for the whole walk: a mark's destructor waits for it, so the job and key views are still
  // valid while they are copied into strings.
  std::lock_guard lock(o.runsMu);
  // Read after the lock is taken, so no listed mark started later and no age is negative.
  const auto now = std::chrono::steady_clock::now();
  for (const PhpRunInProgress* r = o.oldestRun; r; r = r->next_) {
    out.push_back({std::string(r->job_), std::string(r->key_), r->pid_, r->since_, now - r->started_});
  }
  return out;
}

void CountStateJob(StateJobOutcome outcome) { own().state[indexOf(kStateOutcomes, outcome)].fetch_add(1, kRelaxed); }

void ObserveStateJobLateness(std::chrono::nanoseconds late) { own().stateLateness.Observe(late); }

// A failed write counts in both: three writes with one failure give 3 and 1.
void CountRuleStateWrite(bool ok) {
  own().ruleWrites.fetch_add(1, kRelaxed);
  if (!ok) own().ruleWriteFailures.fetch_add(1, kRelaxed);
}

// Errors and timeouts are timed too, so a method's duration histogram covers all its outcomes.
void ObserveRpcCall(std::string_view method, RpcOutcome outcome, std::chrono::nanoseconds duration) {
  RpcMethod& m = own().rpc.Get(method);
  m.calls[indexOf(kRpcOutcomes, outcome)].fetch_add(1, kRelaxed);
  m.duration.Observe(duration);
}

void CountLock(LockBackend backend, LockOutcome outcome) {
  own().locks[indexOf(kBackends, backend)][indexOf(kLockOutcomes, outcome)].fetch_add(1, kRelaxed);
}

void CountPush(bool ok) { own().pushes[ok ? 0 : 1].fetch_add(1, kRelaxed); }

// The total includes the failed reloads, as with rule-state writes.
void CountConfigReload(bool ok) {
  own().reloads.fetch_add(1, kRelaxed);
  if (!ok) own().reloadFailed.fetch_add(1, kRelaxed);
}

// Starts and stops must be reported in matching amounts, since the gauge is just the running sum
// of the deltas.
void AddTenantsRunning(int64_t delta) { own().tenants.fetch_add(delta, kRelaxed); }

std::shared_ptr<const prometheus::Collectable> OwnMetrics() { return made(); }

// made() returns the same object each time, so a second call on one registry is refused by
// Register's duplicate check.
Status RegisterOwnMetrics(Registry& registry) { return registry.Register(made()); }

}  // namespace ordanix::metrics
