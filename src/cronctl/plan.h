// The planning of state jobs: every 15 s each tenant's pass reads its
// resources and makes, refreshes or drops one JobSchedulePlan per resource in
// the scheduler's plan table, under PlanKey(tenant, resource).
//
//   Planner planner(scheduler);
//   planner.updateSchedulePlan(db, tenant.CcUUID);   // one pass at a time per tenant
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "cronctl/scheduler.h"
#include "models/db_driver.h"
#include "models/records.h"

namespace ordanix::cronctl {

// cron.max_start_up_time / resources, in ms (integer division): the value the
// pass logs. PausePerPlan clamps it to [10, 1000] ms for the pause before each
// new plan.
int64_t PauseBoundMs(int64_t maxStartUpMs, std::size_t resources);
std::chrono::milliseconds PausePerPlan(int64_t boundMs);

// Whether a resource of this ObjType gets a plan (2 and 5 do not) and whether a
// kept plan of it is refreshed at every pass (0, 1, 16 and 21: its rules change).
bool HasPlan(int64_t objType);
bool HasRuleLists(int64_t objType);

// The rule lists read for a resource kind, in their order; none for a kind
// without rule lists.
std::span<const models::RuleListKind> RuleKinds(int64_t objType);

// The rules of the resource by its kind, concatenated in the order of the
// queries for that kind; empty for a kind without rule lists. One exchange with
// the database for all of its lists.
std::vector<models::BizObj> RuleList(const models::DBDriver& db, const models::Res& res);
// The same for several resources at once, in one exchange: out[i] for resources[i].
std::vector<std::vector<models::BizObj>> RuleListsOf(const models::DBDriver& db,
                                                     std::span<const models::Res* const> resources);

// Decrypts the pass's schedule-server credentials in place: only when OsUser
// and the password (Secret, else OsPwd) are both set. A failure is printed and
// leaves the field as stored.
void PrepareScheduleSvr(models::ScheduleSvr& svr);

// A plan due now, every cron.state_task_interval seconds (at least one). The
// error is always empty.
Result<std::shared_ptr<JobSchedulePlan>> buildJobSchedulePlan(const std::string& ccUUID,
                                                              std::shared_ptr<models::DBDriver> db,
                                                              std::shared_ptr<const models::Res> res,
                                                              std::vector<models::BizObj> bizList,
                                                              std::shared_ptr<models::ScheduleSvr> svr);

class Planner {
 public:
  explicit Planner(Scheduler& scheduler);

  // One pass for the tenant. Passes of one tenant must not overlap (the tenant
  // task's busy flag); passes of different tenants may.
  void updateSchedulePlan(models::DBDriver& db, const std::string& ccUUID);

  // The ObjUUIDs the tenant's last pass kept (tests).
  std::unordered_set<std::string> Seen(const std::string& ccUUID) const;

 private:
  // What a tenant's passes keep: the seen-resource set, the rows of the last
  // read (their strings reused by the next) and the shared handle of its plans.
  struct TenantPlans {
    std::unordered_set<std::string> seen;
    models::Records<models::Res> rows;
    std::shared_ptr<models::DBDriver> db;
  };
  std::shared_ptr<TenantPlans> tenant(const std::string& ccUUID);

  Scheduler& scheduler_;
  mutable std::mutex tenantsMu_;  // guards tenants_ (the map; each entry is its tenant's pass's own)
  std::unordered_map<std::string, std::shared_ptr<TenantPlans>> tenants_;
};

}  // namespace ordanix::cronctl
