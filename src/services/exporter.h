// The metrics exporter's registration: the status clients and the six
// collectors made once, from the configuration and the console's database, and
// the /metrics handler that serves the registry in the text exposition format.
//
//   services::registerCollector();                              // once, before the API listens
//   services::SetMetricsHandler(services::MetricsHandler());    // /metrics beside the REST container
#pragma once

#include <string_view>

#include "common/http_server.h"
#include "common/metrics_registry.h"
#include "rpcs/transport.h"

namespace ordanix::services {

// The exporter's own version text, in its User-Agent "up-component-exporter/v<version>".
inline constexpr std::string_view kExporterVersion = "dev";

// Builds the clients and collectors and registers them on `registry`: nginx,
// php-fpm, the database, the two systemd units, then the schedule server (or
// noneScheduleSvr). Opens the database with db.db_name. The schedule server's
// calls go through `rpc` (null: clients of the collector's own).
void registerCollector(metrics::Registry& registry = metrics::Default(),
                       std::shared_ptr<const rpcs::Clients> rpc = nullptr);

// The schedule-server collector without a server: no labels, no calls, zeros.
void noneScheduleSvr(metrics::Registry& registry = metrics::Default());

// GET /metrics: every collector of `registry` gathered (in parallel), written in
// the text exposition format.
http::HttpHandler MetricsHandler(const metrics::Registry& registry = metrics::Default());

}  // namespace ordanix::services
