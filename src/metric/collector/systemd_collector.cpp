/*
 * Reports whether one systemd unit runs, as a single up gauge. CollectWithin asks for the unit's
 * state over the configured bus while it holds the base class's lock. The metric map given to the
 * base class is empty, because up is all that is sent.
 */
#include "host/systemdctl.h"
#include "metric/collector/collectors.h"

namespace ordanix::metric::collector {

SystemdCollector::SystemdCollector(std::string_view ns, std::string serviceName, std::string_view help,
                                   const prometheus::Labels& constLabels, const log::Logger* logger,
                                   host::BusOptions bus)
    : Collector(newGlobalMetric(ns, "up", help, constLabels), {}, logger),
      serviceName_(std::move(serviceName)),
      bus_(std::move(bus)) {}

std::vector<prometheus::MetricFamily> SystemdCollector::CollectWithin(const Ctx& ctx) const {
  std::vector<prometheus::MetricFamily> out;
  auto lock = lockWithin(ctx);
  if (!lock.owns_lock()) return out;
  auto running = host::IsServiceRunning(serviceName_, bus_);
  if (!running) {
    logger().Error("error getting service stats", log::String("service", serviceName_), log::Err(running.error()));
  }
  // A failed query and a unit that is not running both give 0; the log entry tells them apart.
  // running is tested before it is dereferenced, since a failed result holds no value.
  sendUp(out, running && *running ? 1 : 0);
  return out;
}

std::shared_ptr<SystemdCollector> NewSystemdCollector(std::string_view ns, std::string serviceName,
                                                      std::string_view help, const prometheus::Labels& constLabels,
                                                      const log::Logger* logger, host::BusOptions bus) {
  return std::make_shared<SystemdCollector>(ns, std::move(serviceName), help, constLabels, logger, std::move(bus));
}

}  // namespace ordanix::metric::collector
