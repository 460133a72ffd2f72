// The daemon's own metrics (see own_metrics.h): the sections the modules add,
// gathered into one collectable in their fixed order.
#include "telemetry/own_metrics.h"

#include <mutex>
#include <utility>

#include <prometheus/collectable.h>

#include "telemetry/metrics_registry.h"

namespace ordanix::telemetry {
namespace {

class Own final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    std::shared_lock lock(mu);
    for (const auto& [order, section] : sections) section->Collect(out);
    return out;
  }

  mutable std::shared_mutex mu;  // guards sections
  std::multimap<OwnOrder, const OwnSection*> sections;
};

std::shared_ptr<Own> made() {
  // Counted from process start; the program registers them on its registry.
  static const std::shared_ptr<Own> own = std::make_shared<Own>();
  return own;
}

Own& gathered() {
  static Own* const o = made().get();
  return *o;
}

// Made at start, so that the counts of hot paths never pay for the first use.
[[maybe_unused]] const bool kMadeAtStart = (made(), true);

}  // namespace

// Sections are added during static initialisation, in any order of the modules:
// the set they go to is made on first use.
void AddOwnSection(OwnOrder order, const OwnSection* section) {
  Own& o = gathered();
  std::unique_lock lock(o.mu);
  o.sections.emplace(order, section);
}

std::shared_ptr<const prometheus::Collectable> OwnMetrics() { return made(); }

Status RegisterOwnMetrics(Registry& registry) { return registry.Register(made()); }

namespace own {

prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

prometheus::ClientMetric& Sample(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric& m = f.metric.emplace_back();
  m.label = std::move(labels);
  return m;
}

void CounterSample(prometheus::MetricFamily& f, std::vector<prometheus::ClientMetric::Label> labels, const Relaxed& v) {
  Sample(f, std::move(labels)).counter.value = static_cast<double>(v.load(kRelaxed));
}

void CountWithFailures::Collect(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
                                std::string failuresName, std::string failuresHelp) const {
  auto total = Family(std::move(name), std::move(help), prometheus::MetricType::Counter);
  CounterSample(total, {}, all);
  out.push_back(std::move(total));
  auto failures = Family(std::move(failuresName), std::move(failuresHelp), prometheus::MetricType::Counter);
  CounterSample(failures, {}, failed);
  out.push_back(std::move(failures));
}

}  // namespace own
}  // namespace ordanix::telemetry
