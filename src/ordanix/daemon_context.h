// The machinery the program builds once at start and hands to the parts it
// makes. A part never takes the whole context: its constructor takes the few
// members it uses, so no module below the program includes this header.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "models/cancel.h"
#include "rpcs/transport.h"
#include "runtime/executor.h"
#include "telemetry/metrics_registry.h"

namespace ordanix::shell {

struct DaemonContext {
  // The current settings, read at each use, so that a reload is seen at once
  // (cron.max_pool_size resizes the state jobs' pool at the scheduler's next wake-up).
  std::function<config::ConfigPtr()> settings = config::Cfg;
  // The RPC loops, the bound on reply bytes in flight and the node transports,
  // from service.dialer_timeout and service.max_routine_num at start.
  std::shared_ptr<rpcs::Clients> rpc;
  // Where the state jobs' rule tasks run, outside their bounded pool. It lives
  // with the program: a task still waiting on a schedule server holds up no
  // part's Stop.
  std::shared_ptr<runtime::Executor> ruleTasks;
  // Bounds the statements of the cron controller's MySQL engines (its thread
  // starts with the first such statement).
  std::shared_ptr<models::Watchdog> watchdog;
  // The daemon's metrics: the process metrics, its own and the exporter's
  // collectors; /metrics and the status page read it.
  std::unique_ptr<telemetry::Registry> registry;
};

}  // namespace ordanix::shell
