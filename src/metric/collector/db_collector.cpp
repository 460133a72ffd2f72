/*
 * Turns one scrape of the database into four metrics. The constructor hands the base class a
 * description for each under a short key; CollectWithin takes the base class's lock, queries the
 * client, updates the kept counts and sends each value by its key. The counts live in the object
 * and change only while the lock is held, so overlapping scrapes lose no increment.
 */
#include "metric/collector/collectors.h"

namespace ordanix::metric::collector {

using prometheus::MetricType;

DbCollector::DbCollector(client::DbClient client, std::string_view ns, const prometheus::Labels& l,
                         const log::Logger* logger)
    : Collector(newGlobalMetric(ns, "up", "able to contact PostgreSQL", l),
                {
                    {"scrapes_total", newGlobalMetric(ns, "scrapes_total",
                                                      "Total number of times PostgreSQL was scraped for metrics.", l)},
                    {"last_scrape_error",
                     newGlobalMetric(ns, "last_scrape_error",
                                     "Whether the last scrape of metrics from DB resulted in an error (1 for error, "
                                     "0 for success).",
                                     l)},
                    {"scrape_failures_total",
                     newGlobalMetric(ns, "scrape_failures_total", "Number of errors while scraping DB", l)},
                },
                logger),
      featchClient_(std::move(client)) {}

std::vector<prometheus::MetricFamily> DbCollector::CollectWithin(const Ctx& ctx) const {
  std::vector<prometheus::MetricFamily> out;
  auto lock = lockWithin(ctx);
  // A scrape that cannot get the lock sends nothing, not even up, and is not counted.
  if (!lock.owns_lock()) return out;
  ++scrapeCount_;
  auto [stats, err] = featchClient_.GetDbStats();
  (void)stats;  // Active mirrors the error: up is taken from the error alone
  double lastScrapeError = 0;
  // err converts to true on success, so this branch is the failure. If the third scrape is the
  // first to fail, it sends up 0, scrapes_total 3, last_scrape_error 1 and scrape_failures_total
  // 1.
  if (!err) {
    upValue_ = 0;
    ++failureCount_;
    logger().Error("error getting db stats", log::Err(err.error()));
    lastScrapeError = 1;
  } else {
    upValue_ = 1;
  }
  sendUp(out, upValue_);
  send(out, "scrapes_total", MetricType::Counter, static_cast<double>(scrapeCount_));
  send(out, "last_scrape_error", MetricType::Gauge, lastScrapeError);
  send(out, "scrape_failures_total", MetricType::Counter, static_cast<double>(failureCount_));
  return out;
}

std::shared_ptr<DbCollector> NewDbCollector(client::DbClient client, std::string_view ns,
                                            const prometheus::Labels& constLabels, const log::Logger* logger) {
  return std::make_shared<DbCollector>(std::move(client), ns, constLabels, logger);
}

}  // namespace ordanix::metric::collector
