// Rule state synchronisation: each state job hands the rules of its resource to
// updateRelatedStatus, whose task works out provisional states, asks the schedule
// server for the live state of the rules still running, merges the answer in and
// writes each rule's IndexedRuleState into the rule's "state" column.
//
// The tasks run on an executor the scheduler is handed (outside the state jobs'
// bounded pool); a test can hand one it Stop()s to wait for every task it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cronctl/job.h"
#include "models/db_driver.h"
#include "models/records.h"
#include "rpcs/schedule_server.h"
#include "runtime/executor.h"

namespace ordanix::cronctl {

// A rule's state per client uuid; written with the uuids in ascending byte order.
using IndexedRuleState = std::map<std::string, rpcs::RuleState>;

// One element of a rule's client list.
struct ClientList {
  std::string NodeUUID;
  std::string ObjUUID;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("node_uuid", &ClientList::NodeUUID), json::Field("obj_uuid", &ClientList::ObjUUID)};
  }
};

// Rule tasks run outside any pool, so a schedule server that trickles its reply
// would hold one thread per state job for as long as it likes: every
// schedule.backup_rule_info call of a rule task ends after this, and a call
// that runs out counts as a failed one (its clients become "UNKNOWN"). A token
// refresh (its two calls together) has the same bound; one that runs out counts
// as a failed refresh.
inline constexpr std::chrono::milliseconds kRuleInfoCallBound{30000};

class InFlightRules;

// What a rule task uses beside its input. A task keeps its own copy, so the
// clients and the set outlive a scheduler that stops while the task still waits
// on a schedule server.
struct RuleSync {
  std::shared_ptr<const rpcs::Clients> rpc;  // the schedule-server calls
  std::shared_ptr<InFlightRules> inFlight;   // shared by every task of the scheduler
  std::chrono::milliseconds ruleInfoBound = kRuleInfoCallBound;
};

// Starts the synchronisation of the job's rules on a task of `executor` and
// returns at once; nothing for a resource type other than 0, 1, 16 and 21 or
// without rules.
void updateRelatedStatus(const JobExecuteInfo& job, runtime::Executor& executor, const RuleSync& sync);

// What a rule task works on, copied from the job.
struct RuleSyncInput {
  BizListRef BizList;
  std::shared_ptr<models::ScheduleSvr> SchedSvr;
  std::string CcUUID;
  std::shared_ptr<models::DBDriver> DbDriver;
  int64_t ObjType = 0;
};

// The task's body on the caller's thread: provisional states, the query, at most
// one token refresh and one repeated query, the merge and the writes.
void syncRuleStates(const RuleSyncInput& input, const RuleSync& sync);

// Reads a stored state text member by member: a client entry or a field of the
// wrong type is dropped and the rest kept (the error names the first fault);
// text that is not JSON, or not an object, reads as nothing.
Status ReadIndexedRuleState(std::string_view text, IndexedRuleState& out);

// The key column of a rule's row by resource type and rule table.
std::string_view RuleKeyColumn(int64_t objType, std::string_view bizType);

// The rules some run is working on, by InFlightKey: a tenant's rule, since a
// cloned tenant database holds the same task uuids as its origin. One set per
// scheduler, handed to its rule tasks.
std::string InFlightKey(std::string_view ccUUID, std::string_view taskUuid);
class InFlightRules {
 public:
  // Adds `taskUuid` unless present; false when another run holds it.
  bool TryAdd(const std::string& taskUuid);
  void Remove(const std::string& taskUuid);
  bool Contains(const std::string& taskUuid) const;

 private:
  mutable std::mutex mu_;  // guards held_
  std::unordered_set<std::string> held_;
};

}  // namespace ordanix::cronctl
