// The base of the exporter's collectors: descriptors with their full names, the
// collector's "up" gauge, its lock, and the helpers that turn one figure into a
// sample. Each collector fetches through its status client when scraped
// (the registry calls CollectWithin with the scrape's bound), holding its lock
// for the whole of the collection, so overlapping scrapes never run two
// fetches of one collector at once; a scrape that cannot get the lock within
// its bound leaves the collector out rather than wait behind the other.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>

#include "base/context.h"
#include "log/logger.h"
#include "telemetry/metrics_registry.h"

namespace ordanix::metric::collector {

// A metric's descriptor: full name, help text, constant labels (sorted by
// name), no variable labels.
struct Desc {
  std::string fqName;
  std::string help;
  std::vector<prometheus::ClientMetric::Label> constLabels;
  bool operator==(const Desc&) const = default;
};

// namespace + "_" + name, or the name alone for an empty namespace. Label values
// that are not valid UTF-8 get U+FFFD for each broken byte, so the exposition
// stays readable and the collector is never refused for them.
Desc newGlobalMetric(std::string_view ns, std::string_view name, std::string_view help,
                     const prometheus::Labels& constLabels);

// One sample of `desc` with `value`, as a family of its own (the registry merges
// and sorts families when it gathers).
prometheus::MetricFamily constMetric(const Desc& desc, prometheus::MetricType type, double value);

class Collector : public telemetry::BoundedCollectable {
 public:
  // Descriptors of every metric the collector may send: the up gauge first
  // (when it has one), then those of `metrics`.
  virtual std::vector<Desc> Describe() const;

 protected:
  // `logger` null: the daemon's logger at each use.
  Collector(std::optional<Desc> upMetric, std::map<std::string, Desc> metrics, const log::Logger* logger)
      : upMetric_(std::move(upMetric)), metrics_(std::move(metrics)), logger_(logger) {}

  const log::Logger& logger() const { return logger_ != nullptr ? *logger_ : log::L(); }
  const Desc& metric(const std::string& shortName) const { return metrics_.at(shortName); }
  // Sets the up gauge and sends it.
  void sendUp(std::vector<prometheus::MetricFamily>& out, double value) const;
  // The collector's lock, taken within `ctx`; not owned when `ctx` ended first.
  std::unique_lock<std::timed_mutex> lockWithin(const Ctx& ctx) const;
  void send(std::vector<prometheus::MetricFamily>& out, const std::string& shortName, prometheus::MetricType type,
            double value) const {
    out.push_back(constMetric(metric(shortName), type, value));
  }

  std::optional<Desc> upMetric_;
  mutable double upValue_ = 0;  // the stateful up gauge, kept between scrapes
  std::map<std::string, Desc> metrics_;
  const log::Logger* logger_;
  mutable std::timed_mutex mutex_;  // held for the whole of a collection: fetch, counts and sending
};

}  // namespace ordanix::metric::collector
