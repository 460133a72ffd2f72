/*
 * Reports on the schedule server and etcd from a single client call. The base class gets no up
 * description, so the two up gauges are ordinary entries of the metric map and Describe lists that
 * map alone. CollectWithin counts the scrape and sends all five metrics under the base class's
 * lock. The same lock keeps overlapping scrapes from using the client, which changes its own
 * state, at once.
 */
#include "metric/collector/collectors.h"

namespace ordanix::metric::collector {

using prometheus::MetricType;

// "scheduleserver_up" and "etcd_up" are full names of their own: they take no namespace.
SchedCollector::SchedCollector(client::ScheduleSvrClient client, std::string_view ns, const prometheus::Labels& l,
                               const log::Logger* logger)
    : Collector(std::nullopt,
                {
                    {"scheduleserver_up", newGlobalMetric("", "scheduleserver_up", "able to contact ScheduleServer.", l)},
                    {"pid", newGlobalMetric(ns, "pid", "Current PID.", l)},
                    {"etcd_up", newGlobalMetric("", "etcd_up", "able to contact Etcd", l)},
                    {"scrapes_total", newGlobalMetric(ns, "scrapes_total",
                                                      "Total number of times ScheduleServer was scraped for metrics.", l)},
                    {"scrape_failures_total",
                     newGlobalMetric(ns, "scrape_failures_total", "Number of errors while scraping ScheduleServer", l)},
                },
                logger),
      featchClient_(std::move(client)) {}

// Replaces the base class's list, since there is no up description to add. The descriptions come
// in the map's iteration order, which need not be the order in which CollectWithin sends the
// values.
std::vector<Desc> SchedCollector::Describe() const {
  std::vector<Desc> out;
  for (const auto& [name, d] : metrics_) out.push_back(d);
  return out;
}

std::vector<prometheus::MetricFamily> SchedCollector::CollectWithin(const Ctx& ctx) const {
  std::vector<prometheus::MetricFamily> out;
  auto lock = lockWithin(ctx);
  if (!lock.owns_lock()) return out;
  ++scrapeCount_;
  // The call returns plain stats with no error to test, so there is no failure branch: whatever
  // the two active fields hold is sent as the up gauges.
  const client::ScheduleSvrStats stats = featchClient_.GetSchedStats();
  send(out, "scheduleserver_up", MetricType::Gauge, static_cast<double>(stats.ScheduleSvrActive));
  send(out, "pid", MetricType::Gauge, static_cast<double>(stats.ScheduleSvrPid));
  send(out, "etcd_up", MetricType::Gauge, static_cast<double>(stats.EtcdActive));
  send(out, "scrapes_total", MetricType::Counter, static_cast<double>(scrapeCount_));
  send(out, "scrape_failures_total", MetricType::Counter, static_cast<double>(failureCount_));
  return out;
}

std::shared_ptr<SchedCollector> NewSchedCollector(client::ScheduleSvrClient client, std::string_view ns,
                                                  const prometheus::Labels& constLabels, const log::Logger* logger) {
  return std::make_shared<SchedCollector>(std::move(client), ns, constLabels, logger);
}

}  // namespace ordanix::metric::collector
