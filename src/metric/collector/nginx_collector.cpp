/*
 * Turns one read of nginx's stub-status figures into metrics. CollectWithin takes the base class's
 * lock, fetches the figures through the client and sends up as 1 or 0; on success it adds the
 * connection and request figures. Unlike the collectors that count their scrapes or failures, it
 * keeps no numbers between calls, so its output depends on the current fetch alone.
 */
#include "metric/collector/collectors.h"

namespace ordanix::metric::collector {

using prometheus::MetricType;

// Each key here must match the one CollectWithin gives to send; "up" is handed over on its own
// because it goes out through sendUp.
NginxCollector::NginxCollector(client::NginxClient client, std::string_view ns, const prometheus::Labels& l,
                               const log::Logger* logger)
    : Collector(newGlobalMetric(ns, "up", "Status of the last metric scrape", l),
                {
                    {"connections_active", newGlobalMetric(ns, "connections_active", "Active client connections", l)},
                    {"connections_accepted",
                     newGlobalMetric(ns, "connections_accepted", "Accepted client connections", l)},
                    {"connections_handled", newGlobalMetric(ns, "connections_handled", "Handled client connections", l)},
                    {"connections_reading", newGlobalMetric(ns, "connections_reading",
                                                            "Connections where NGINX is reading the request header", l)},
                    {"connections_writing",
                     newGlobalMetric(ns, "connections_writing",
                                     "Connections where NGINX is writing the response back to the client", l)},
                    {"connections_waiting", newGlobalMetric(ns, "connections_waiting", "Idle client connections", l)},
                    {"http_requests_total", newGlobalMetric(ns, "http_requests_total", "Total http requests", l)},
                },
                logger),
      featchClient_(std::move(client)) {}

std::vector<prometheus::MetricFamily> NginxCollector::CollectWithin(const Ctx& ctx) const {
  std::vector<prometheus::MetricFamily> out;
  auto lock = lockWithin(ctx);
  // No lock, no metrics: the list returned is empty and nginx is not asked.
  if (!lock.owns_lock()) return out;
  auto stats = featchClient_.GetStubStats(ctx);
  // A failed fetch ends here with up 0 as the sole metric. The connection figures are absent for
  // that scrape, so a reader cannot mistake the failure for zero connections.
  if (!stats) {
    sendUp(out, 0);
    logger().Error("error getting stats", log::Err(stats.error()));
    return out;
  }
  sendUp(out, 1);
  // Refers into stats, which lives until the function returns. Active, Reading, Writing and
  // Waiting can fall as well as rise and go out as gauges; Accepted, Handled and Requests are
  // running totals and go out as counters.
  const auto& c = stats->Connections;
  send(out, "connections_active", MetricType::Gauge, static_cast<double>(c.Active));
  send(out, "connections_accepted", MetricType::Counter, static_cast<double>(c.Accepted));
  send(out, "connections_handled", MetricType::Counter, static_cast<double>(c.Handled));
  send(out, "connections_reading", MetricType::Gauge, static_cast<double>(c.Reading));
  send(out, "connections_writing", MetricType::Gauge, static_cast<double>(c.Writing));
  send(out, "connections_waiting", MetricType::Gauge, static_cast<double>(c.Waiting));
  send(out, "http_requests_total", MetricType::Counter, static_cast<double>(stats->Requests));
  return out;
}

std::shared_ptr<NginxCollector> NewNginxCollector(client::NginxClient client, std::string_view ns,
                                                  const prometheus::Labels& constLabels) {
  return std::make_shared<NginxCollector>(std::move(client), ns, constLabels);
}

}  // namespace ordanix::metric::collector
