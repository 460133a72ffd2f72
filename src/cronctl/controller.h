// The cron controller: the child environment, the main database handle, the
// scheduler of state jobs, the lock back end, and one task per tenant of the
// console, picked up at start, every two minutes and on the REST refresh.
//
//   cronctl::Controller cron;                       // when cron.enabled
//   if (auto ok = cron.Start(); !ok) log(ok.error());   // returns after the first refresh
//   ...
//   cron.RefreshTask();                             // the REST refresh
//   cron.Stop();                                    // schedules stopped, runs ended, joined
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/component.h"
#include "config/config.h"
#include "cronctl/php_runner.h"
#include "cronctl/shared_state.h"
#include "cronctl/state_pipeline.h"
#include "cronctl/tenant_task.h"
#include "models/cancel.h"
#include "models/db_driver.h"
#include "runtime/cron.h"
#include "runtime/executor.h"

namespace ordanix::cronctl {

// What the controller is handed by whoever builds it (the program, a test).
struct ControllerDeps {
  // The state pipeline; PendingStatePipeline when none is given.
  std::shared_ptr<StatePipeline> pipeline{};
  // The settings a reload changes, read at each use (the start's lines and child
  // environment, the databases' names, cron.cron_index_interval at each refresh).
  std::function<config::ConfigPtr()> settings = config::Cfg;
  // Bounds the statements of the MySQL engines it opens (null: one of the
  // controller's own for all of them).
  std::shared_ptr<models::Watchdog> watchdog{};
  // The runs' threads: at 1,000 tenants 2,000 PHP runs start at one second
  // boundary, each on a thread of its own that mostly waits for its child.
  runtime::ExecutorOptions executor{.stackSize = 256 * 1024, .idleTimeout = std::chrono::milliseconds(60000)};
};

class Controller : public Component {
 public:
  explicit Controller(ControllerDeps deps = {});
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The start: info lines, child environment and search path, the php look-up,
  // the main handle, InitScheduler, InitRedis, the first refresh (it blocks for
  // its pauses), the two-minute refresh. Fails only when the timer cannot start.
  Status Start() override;
  // Stops the refresh schedule and every tenant's entries, kills the PHP children
  // still running so their runs end, stops the scheduler loop, and joins.
  void Stop() override;

  // Has the children of the runs in progress (PHP jobs, state commands) killed
  // and starts no more, without joining: for a daemon that ends without stopping
  // its tasks (runtime::WaitNoChildren then waits for the reaping). Thread-safe,
  // also while Start runs.
  void EndChildren();

  // Picks up tenants not yet running. Before Start (cron.enabled off) it does
  // nothing: the main handle, the running-tenant set and the scheduler do not
  // exist then. Thread-safe; one refresh at a time. The REST refresh of tenants.
  void RefreshTask();

  std::size_t RunningTenants() const;
  // Name and CcUUID of each tenant with a task, in start order (the status
  // page's tenant list). Never waits for a refresh in progress.
  std::vector<std::pair<std::string, std::string>> TenantNames() const;
  std::shared_ptr<const SharedState> State() const { return state_; }

 private:
  void InitScheduler();
  void openMain();

  ControllerDeps deps_;
  std::shared_ptr<StatePipeline> pipeline_;
  std::shared_ptr<models::Watchdog> watchdog_;  // shared by its MySQL engines
  runtime::Executor runs_;
  runtime::CronTimer timer_;
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<PhpRunner> php_;
  std::unique_ptr<runtime::CronScheduler> refresh_;
  std::stop_source stop_;
  std::atomic<bool> started_{false};
  bool schedulerUp_ = false;

  mutable std::mutex refreshMu_;  // guards main_, running_, tasks_: one refresh at a time
  std::shared_ptr<models::DBDriver> main_;
  std::map<std::string, bool> running_;  // by CcUUID; entries are only added
  std::vector<std::unique_ptr<TenantTask>> tasks_;

  mutable std::mutex namesMu_;  // guards names_
  std::vector<std::pair<std::string, std::string>> names_;
};

}  // namespace ordanix::cronctl
