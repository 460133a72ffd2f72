// Configuration reloads in the daemon's own metrics: a section of
// telemetry/own_metrics.h.
#pragma once

namespace ordanix::config {

// One reload after a change of the file; `ok` false when it kept the previous settings.
void CountConfigReload(bool ok);

}  // namespace ordanix::config
