// One tenant's cron entries: the PHP jobs, the planning of its state jobs and,
// with push.enabled, the push of its health summary.
//
//   TenantTask t(tenant, db, php, pipeline, timer);
//   t.Start();    // adds the entries (a failed add is logged) and starts them
//   ...
//   t.Stop();     // no new runs; waits for the running ones
#pragma once

#include <atomic>
#include <memory>

#include "cronctl/php_runner.h"
#include "cronctl/state_pipeline.h"
#include "models/db_driver.h"
#include "models/records.h"
#include "runtime/cron.h"

namespace ordanix::cronctl {

class TenantTask {
 public:
  TenantTask(models::Tenant tenant, std::shared_ptr<models::DBDriver> db, PhpRunner& php, StatePipeline& pipeline,
             runtime::CronTimer& timer);
  ~TenantTask();
  TenantTask(const TenantTask&) = delete;
  TenantTask& operator=(const TenantTask&) = delete;

  void Start();
  void Stop();

  // The update-state entry: single-flight, a run that finds the previous one
  // still working does nothing. False when it did nothing.
  bool updateState();

  std::size_t Entries() const { return scheduler_.Size(); }
  const models::Tenant& tenant() const { return tenant_; }

 private:
  void add(const std::string& spec, const char* failure, std::function<void()> job);

  const models::Tenant tenant_;
  const std::shared_ptr<models::DBDriver> db_;
  PhpRunner& php_;
  StatePipeline& pipeline_;
  std::atomic<bool> busy_{false};
  runtime::CronScheduler scheduler_;
};

}  // namespace ordanix::cronctl
