// The metrics exporter's registration: the status clients and the six
// collectors made once, from the configuration and the console's database, and
// the /metrics handler that serves the registry in the text exposition format.
//
//   services::registerCollector(registry);              // once, before the API listens
//   deps.metrics = services::MetricsHandler(registry);  // /metrics beside the REST container
#pragma once

#include <string_view>

#include "host/systemdctl.h"
#include "http/http_server.h"
#include "rpcs/transport.h"
#include "telemetry/metrics_registry.h"

namespace ordanix::services {

// The exporter's own version text, in its User-Agent "up-component-exporter/v<version>".
inline constexpr std::string_view kExporterVersion = "dev";

// Builds the clients and collectors and registers them on `registry`: nginx,
// php-fpm, the database, the two systemd units, then the schedule server (or
// noneScheduleSvr). Opens the database with db.db_name; the units' state is asked
// through `bus` (the host's manager by default). The schedule server's calls go
// through `rpc` (null: clients of the collector's own).
void registerCollector(telemetry::Registry& registry, std::shared_ptr<const rpcs::Clients> rpc = nullptr,
                       const host::BusOptions& bus = {});

// The schedule-server collector without a server: no labels, no calls, zeros.
void noneScheduleSvr(telemetry::Registry& registry);

// GET /metrics: every collector of `registry` gathered (in parallel), written in
// the text exposition format. `registry` must outlive the handler.
http::HttpHandler MetricsHandler(const telemetry::Registry& registry);

}  // namespace ordanix::services
