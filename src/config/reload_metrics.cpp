// The reload section of the daemon's own metrics (see reload_metrics.h).
#include "config/reload_metrics.h"

#include "telemetry/own_metrics.h"

namespace ordanix::config {
namespace {

using namespace telemetry::own;

struct Reloads final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    reloads.Collect(out, "ordanix_config_reloads_total", "Configuration reloads after a change of the file.",
                    "ordanix_config_reload_failures_total", "Configuration reloads that kept the previous settings.");
  }

  CountWithFailures reloads;
};

Reloads& section() { return telemetry::OwnSectionOf<Reloads, telemetry::OwnOrder::kConfigReloads>(); }

// Added at start, so that a scrape shows the zeros before the first reload.
[[maybe_unused]] const bool kAdded = (section(), true);

}  // namespace

void CountConfigReload(bool ok) { section().reloads.Count(ok); }

}  // namespace ordanix::config
