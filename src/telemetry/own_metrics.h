// The daemon's own metrics (ordanix_*): what an operator of this daemon watches
// beside the console's health. Each module that has something to count defines
// its families and their fixed label values beside the work they describe
// (cronctl: PHP runs, state jobs, rule-state writes, pushes, tenants; rpcs: RPC
// calls; redis: lock acquisitions; config: reloads) and adds them here as a
// section; this module gathers the sections into one collectable and holds the
// building blocks they share. Every update is a relaxed atomic add (a family with
// open label values, the PHP job and the RPC method, looks its child up under a
// shared lock first), so the hot paths that report do not slow down.
//
//   // in the module's .cpp, at static initialisation:
//   const bool kAdded = (telemetry::AddOwnSection(telemetry::OwnOrder::kStateJobs, &section), true);
//   std::shared_ptr<const prometheus::Collectable> all = telemetry::OwnMetrics();
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include "base/error.h"

namespace prometheus {
class Collectable;
}

namespace ordanix::telemetry {

// A job or method label takes at most this many distinct values; later ones are
// counted under "other", so an unexpected caller cannot grow the exposition.
inline constexpr std::size_t kMaxLabelValues = 32;
inline constexpr std::string_view kOtherLabel = "other";

// Where a section's families stand in the exposition: the order operators and
// their dashboards have always seen.
enum class OwnOrder { kPhpRuns, kStateJobs, kRuleStateWrites, kRpcCalls, kLocks, kPushes, kConfigReloads, kTenants };

// A module's families, made at each scrape from its counters.
class OwnSection {
 public:
  virtual ~OwnSection() = default;
  virtual void Collect(std::vector<prometheus::MetricFamily>& out) const = 0;
};

// Adds a section for the life of the process (`section` must outlive it: a
// static of the module). Called at static initialisation, so that the families
// are there before the first event.
void AddOwnSection(OwnOrder order, const OwnSection* section);

// The section of type S (an OwnSection), made on first use and added at `order`.
// Never destroyed: threads may count while the process ends. A module also calls
// it from a static of its own, so that its families are there from the start.
template <class S, OwnOrder order>
S& OwnSectionOf() {
  static S* const s = [] {
    auto* made = new S();
    AddOwnSection(order, made);
    return made;
  }();
  return *s;
}

// The collectable holding every section added (tests collect it directly).
std::shared_ptr<const prometheus::Collectable> OwnMetrics();

class Registry;
// Puts OwnMetrics() on `registry`: the program does so on its own at start, so
// that a scrape shows the zeros before the first event (a rate over a series
// that appears late misses its first count). Refused when already there.
Status RegisterOwnMetrics(Registry& registry);

// Building blocks of the sections.
namespace own {

using Relaxed = std::atomic<uint64_t>;
inline constexpr auto kRelaxed = std::memory_order_relaxed;

// Upper bounds in seconds of an RPC call or a start lateness: milliseconds when
// healthy, seconds when not.
inline constexpr std::array kShortBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    1.0,   2.5,  5.0,   10.0, 30.0};

// The position of `e` in `all`, the fixed label values of a family.
template <class E, std::size_t N>
constexpr std::size_t IndexOf(const std::array<E, N>& all, E e) {
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), e) - all.begin());
}

// prometheus-cpp's histogram takes a mutex on every observation; this one is
// plain atomics turned into a sample when scraped.
template <std::size_t N>
class Histogram {
 public:
  explicit Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {
    for (std::size_t i = 0; i < N; ++i) boundsNs_[i] = static_cast<int64_t>(bounds[i] * 1e9 + 0.5);
  }

  void Observe(std::chrono::nanoseconds d) {
    const int64_t ns = std::max<int64_t>(0, d.count());
    // "le" is inclusive: the first bound at or above the value.
    const auto at = std::lower_bound(boundsNs_.begin(), boundsNs_.end(), ns) - boundsNs_.begin();
    counts_[static_cast<std::size_t>(at)].fetch_add(1, kRelaxed);
    sumNs_.fetch_add(static_cast<uint64_t>(ns), kRelaxed);
  }

  void Fill(prometheus::ClientMetric& m) const {
    uint64_t running = 0;
    m.histogram.bucket.clear();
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
  std::array<Relaxed, N + 1> counts_{};
  Relaxed sumNs_{0};
};

using ShortHistogram = Histogram<kShortBounds.size()>;

// Children by an open label value, at most kMaxLabelValues of them plus "other".
// Children are never removed, so a reference handed out stays valid.
template <class Child>
class ByLabel {
 public:
  Child& Get(std::string_view value) {
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(value); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    if (auto it = children_.find(value); it != children_.end()) return *it->second;
    if (children_.size() >= kMaxLabelValues) value = kOtherLabel;
    auto& slot = children_[std::string(value)];
    if (!slot) slot = std::make_unique<Child>();
    return *slot;
  }

  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [value, child] : children_) f(value, *child);
  }

 private:
  mutable std::shared_mutex mu_;  // guards children_
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children_;
};

// A count of events and of those that failed, exposed as two counter families.
struct CountWithFailures {
  void Count(bool ok) {
    all.fetch_add(1, kRelaxed);
    if (!ok) failed.fetch_add(1, kRelaxed);
  }
  void Collect(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
               std::string failuresName, std::string failuresHelp) const;

  Relaxed all{0};
  Relaxed failed{0};
};

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type);
prometheus::ClientMetric& Sample(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels);
void CounterSample(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels, const Relaxed& v);

}  // namespace own
}  // namespace ordanix::telemetry
