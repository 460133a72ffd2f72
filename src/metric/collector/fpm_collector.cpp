/*
 * Turns one read of the php-fpm status into metrics. CollectWithin takes the base class's lock,
 * asks the client for the figures, and from the outcome sets up and the failure count, which are
 * sent whether or not the read worked. The pool figures follow only after a successful read. The
 * failure count lives in the object and runs on from scrape to scrape, while the pool figures are
 * passed on as read.
 */
#include "metric/collector/collectors.h"

namespace ordanix::metric::collector {

using prometheus::MetricType;

// The keys of this map are the names CollectWithin passes to send, so a key has to be renamed in
// both places. The "up" description goes in separately, because sendUp sends it without a key.
FpmCollector::FpmCollector(client::FpmClient client, std::string_view ns, const prometheus::Labels& l,
                           const log::Logger* logger)
    : Collector(
          newGlobalMetric(ns, "up", "able to contact php-fpm", l),
          {
              {"scrape_failures_total",
               newGlobalMetric(ns, "scrape_failures_total", "Number of errors while scraping php_fpm", l)},
              {"start_since", newGlobalMetric(ns, "start_since", "The number of seconds since FPM has started", l)},
              {"accepted_connections_total",
               newGlobalMetric(ns, "accepted_connections_total", "Total number of accepted connections", l)},
              {"listen_queue_connections",
               newGlobalMetric(ns, "listen_queue_connections",
                               "Number of connections that have been initiated but not yet accepted", l)},
              {"listen_queue_max_connections",
               newGlobalMetric(ns, "listen_queue_max_connections",
                               "Max number of connections the listen queue has reached since FPM start", l)},
              {"listen_queue_length_connections",
               newGlobalMetric(ns, "listen_queue_length_connections",
                               "The length of the socket queue, dictating maximum number of pending connections", l)},
              {"processes_total", newGlobalMetric(ns, "processes_total", "process count", l)},
              {"active_max_processes", newGlobalMetric(ns, "active_max_processes", "Maximum active process count", l)},
              {"max_children_reached_total", newGlobalMetric(ns, "max_children_reached_total",
                                                             "Number of times the process limit has been reached", l)},
              {"slow_requests_total", newGlobalMetric(ns, "slow_requests_total",
                                                      "Number of requests that exceed request_slowlog_timeout", l)},
          },
          logger),
      featchClient_(std::move(client)) {}

std::vector<prometheus::MetricFamily> FpmCollector::CollectWithin(const Ctx& ctx) const {
  std::vector<prometheus::MetricFamily> out;
  auto lock = lockWithin(ctx);
  // Without the lock the list stays empty. That is different from up 0, which says that php-fpm
  // was asked and the read failed.
  if (!lock.owns_lock()) return out;
  auto stats = featchClient_.GetFpmStats(ctx);
  // The outcome is recorded before anything is sent, so the failure count that goes out already
  // includes this scrape: a first scrape that fails sends up 0 and scrape_failures_total 1.
  if (!stats) {
    upValue_ = 0;
    ++failureCount_;
    logger().Error("error getting phpfpm stats", log::Err(stats.error()));
  } else {
    upValue_ = 1;
  }
  sendUp(out, upValue_);
  send(out, "scrape_failures_total", MetricType::Counter, static_cast<double>(failureCount_));
  // After a failure there are no figures to read from stats. The pool metrics are left out rather
  // than sent as zeros, which would look like an idle pool and like counters that had been reset.
  if (!stats) return out;
  send(out, "start_since", MetricType::Counter, static_cast<double>(stats->StartSince));
  send(out, "accepted_connections_total", MetricType::Counter, static_cast<double>(stats->AcceptedConnTotal));
  send(out, "listen_queue_connections", MetricType::Gauge, static_cast<double>(stats->ListenQueue));
  send(out, "listen_queue_max_connections", MetricType::Counter, static_cast<double>(stats->MaxListenQueue));
  send(out, "listen_queue_length_connections", MetricType::Gauge, static_cast<double>(stats->ListenQueueLength));
  send(out, "processes_total", MetricType::Gauge, static_cast<double>(stats->PhpProcesses));
  send(out, "active_max_processes", MetricType::Counter, static_cast<double>(stats->MaxActiveProcesses));
  send(out, "max_children_reached_total", MetricType::Counter, static_cast<double>(stats->MaxChildrenReached));
  send(out, "slow_requests_total", MetricType::Counter, static_cast<double>(stats->SlowRequests));
  return out;
}

// Takes no logger, so the collector is built with the constructor's default of nullptr.
std::shared_ptr<FpmCollector> NewFpmCollector(client::FpmClient client, std::string_view ns,
                                              const prometheus::Labels& constLabels) {
  return std::make_shared<FpmCollector>(std::move(client), ns, constLabels);
}

}  // namespace ordanix::metric::collector
