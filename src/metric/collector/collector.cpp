/*
 * Builds descriptors and one-sample families from them, and holds what the collectors share:
 * listing their descriptors, sending the up gauge and taking the lock within a scrape's bound.
 * Constant labels are cleaned once, when a descriptor is made, and each sample then copies them.
 */
#include "metric/collector/collector.h"

#include "base/utf8.h"

namespace ordanix::metric::collector {

Desc newGlobalMetric(std::string_view ns, std::string_view name, std::string_view help,
                     const prometheus::Labels& constLabels) {
  Desc d;
  d.fqName = ns.empty() ? std::string(name) : std::string(ns) + "_" + std::string(name);
  d.help = std::string(help);
  for (const auto& [k, v] : constLabels) d.constLabels.push_back({k, base::ToValidUtf8(v)});
  return d;
}

prometheus::MetricFamily constMetric(const Desc& desc, prometheus::MetricType type, double value) {
  prometheus::MetricFamily f;
  f.name = desc.fqName;
  f.help = desc.help;
  f.type = type;
  prometheus::ClientMetric m;
  m.label = desc.constLabels;
  // Types other than counter and gauge put their value in the untyped field.
  switch (type) {
    case prometheus::MetricType::Counter: m.counter.value = value; break;
    case prometheus::MetricType::Gauge: m.gauge.value = value; break;
    default: m.untyped.value = value; break;
  }
  f.metric.push_back(std::move(m));
  return f;
}

std::vector<Desc> Collector::Describe() const {
  std::vector<Desc> out;
  if (upMetric_) out.push_back(*upMetric_);
  // The map yields its descriptors sorted by short name, so the order is the same at each call.
  for (const auto& [name, d] : metrics_) out.push_back(d);
  return out;
}

std::unique_lock<std::timed_mutex> Collector::lockWithin(const Ctx& ctx) const {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!ctx.deadline && !ctx.stop.stop_possible()) {
    lock.lock();
    return lock;
  }
  // In short steps, so a scrape given up stops waiting soon.
  constexpr auto kStep = std::chrono::milliseconds(50);
  // A stop cannot wake a waiting try_lock_until, so it shows only between steps, after about 50 ms
  // at most. A ctx already ended returns the lock not owned, without one try.
  while (!ctx.Done()) {
    if (lock.try_lock_until(ctx.Bound(Clock::now() + kStep))) return lock;
  }
  return lock;
}

// Needs `upMetric_` to be set, and the caller to hold the collector's lock, as `upValue_` is
// written without one here.
void Collector::sendUp(std::vector<prometheus::MetricFamily>& out, double value) const {
  upValue_ = value;
  out.push_back(constMetric(*upMetric_, prometheus::MetricType::Gauge, upValue_));
}

}  // namespace ordanix::metric::collector
