// The reload section of the daemon's own metrics (see reload_metrics.h).
#include "config/reload_metrics.h"

#include "telemetry/own_metrics.h"

namespace ordanix::config {
namespace {

using namespace telemetry::own;

struct Reloads final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    using prometheus::MetricType;
    auto reloadFamily =
        Family("ordanix_config_reloads_total", "Configuration reloads after a change of the file.", MetricType::Counter);
    CounterSample(reloadFamily, {}, all);
    out.push_back(std::move(reloadFamily));
    auto reloadFailures = Family("ordanix_config_reload_failures_total",
                                 "Configuration reloads that kept the previous settings.", MetricType::Counter);
    CounterSample(reloadFailures, {}, failed);
    out.push_back(std::move(reloadFailures));
  }

  Relaxed all{0};
  Relaxed failed{0};
};

// Never destroyed: a reload may end while the process does.
Reloads& section() {
  static Reloads* const s = [] {
    auto* made = new Reloads();
    telemetry::AddOwnSection(telemetry::OwnOrder::kConfigReloads, made);
    return made;
  }();
  return *s;
}

// Added at start, so that a scrape shows the zeros before the first reload.
[[maybe_unused]] const bool kAdded = (section(), true);

}  // namespace

void CountConfigReload(bool ok) {
  section().all.fetch_add(1, kRelaxed);
  if (!ok) section().failed.fetch_add(1, kRelaxed);
}

}  // namespace ordanix::config
