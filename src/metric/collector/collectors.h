// The exporter's six collectors. What each sends, in order:
//
//   nginx      nginx_up, then (when the page was read) the seven stub-status figures
//   phpfpm     phpfpm_up, phpfpm_scrape_failures_total, then (when read) nine pool figures
//   db         db_up, db_scrapes_total, db_last_scrape_error, db_scrape_failures_total
//   ws / proc  ws_up or proc_up: whether the systemd unit runs
//   scheduler  scheduleserver_up, scheduleserver_pid, etcd_up,
//              scheduleserver_scrapes_total, scheduleserver_scrape_failures_total
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/systemdctl.h"
#include "metric/client/api_client.h"
#include "metric/client/db_client.h"
#include "metric/client/schedule_svr_client.h"
#include "metric/collector/collector.h"

namespace ordanix::metric::collector {

class NginxCollector : public Collector {
 public:
  NginxCollector(client::NginxClient client, std::string_view ns, const prometheus::Labels& constLabels,
                 const log::Logger* logger = nullptr);
  std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const override;

 private:
  client::NginxClient featchClient_;
};

class FpmCollector : public Collector {
 public:
  FpmCollector(client::FpmClient client, std::string_view ns, const prometheus::Labels& constLabels,
               const log::Logger* logger = nullptr);
  std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const override;

 private:
  client::FpmClient featchClient_;
  mutable int64_t failureCount_ = 0;
};

class DbCollector : public Collector {
 public:
  DbCollector(client::DbClient client, std::string_view ns, const prometheus::Labels& constLabels,
              const log::Logger* logger = nullptr);
  std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const override;

 private:
  client::DbClient featchClient_;
  mutable int64_t failureCount_ = 0;
  mutable int64_t scrapeCount_ = 0;
};

class SchedCollector : public Collector {
 public:
  SchedCollector(client::ScheduleSvrClient client, std::string_view ns, const prometheus::Labels& constLabels,
                 const log::Logger* logger = nullptr);
  std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const override;
  // No up gauge of its own: only the five metrics.
  std::vector<Desc> Describe() const override;

 private:
  mutable client::ScheduleSvrClient featchClient_;  // stores a refreshed token
  mutable int64_t failureCount_ = 0;  // the client reports no errors: stays 0
  mutable int64_t scrapeCount_ = 0;
};

class SystemdCollector : public Collector {
 public:
  // `bus`: where the unit's state is asked (the host's manager by default).
  SystemdCollector(std::string_view ns, std::string serviceName, std::string_view help,
                   const prometheus::Labels& constLabels, const log::Logger* logger = nullptr,
                   host::BusOptions bus = {});
  std::vector<prometheus::MetricFamily> CollectWithin(const Ctx& ctx) const override;

 private:
  std::string serviceName_;
  host::BusOptions bus_;
};

std::shared_ptr<NginxCollector> NewNginxCollector(client::NginxClient client, std::string_view ns,
                                                  const prometheus::Labels& constLabels);
std::shared_ptr<FpmCollector> NewFpmCollector(client::FpmClient client, std::string_view ns,
                                              const prometheus::Labels& constLabels);
std::shared_ptr<DbCollector> NewDbCollector(client::DbClient client, std::string_view ns,
                                            const prometheus::Labels& constLabels,
                                            const log::Logger* logger = nullptr);
std::shared_ptr<SchedCollector> NewSchedCollector(client::ScheduleSvrClient client, std::string_view ns,
                                                  const prometheus::Labels& constLabels,
                                                  const log::Logger* logger = nullptr);
std::shared_ptr<SystemdCollector> NewSystemdCollector(std::string_view ns, std::string serviceName,
                                                      std::string_view help, const prometheus::Labels& constLabels,
                                                      const log::Logger* logger = nullptr,
                                                      host::BusOptions bus = {});

}  // namespace ordanix::metric::collector
