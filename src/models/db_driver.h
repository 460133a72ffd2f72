// DBDriver: every query the daemon makes of the console's database. Each
// operation is one parameterised statement on the engine's pool, with every value
// bound (never spliced into the statement), and identifiers quoted for the dialect.
//
// Reads report no errors: a failed read is an empty list, no record or an empty
// text, which callers take as nothing to do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/engine.h"
#include "models/records.h"

namespace ordanix::models {

// The rule lists, by the operation that reads each.
enum class RuleListKind : uint8_t {
  kBackup,           // GetBackupRuleList
  kRecovery,         // GetRecoveryRuleList
  kFspBackup,        // GetFspBackupRuleList
  kFspRecovery,      // GetFspRecoveryRuleList
  kK8sBackup,        // GetK8sBackupRuleList
  kK8sRecovery,      // GetK8sRecoveryRuleList
  kBigdataBackup,    // GetBigdataBackupRuleList
  kBigdataRecovery,  // GetBigdataRecoveryRuleList
  kVPRep,            // GetVPRepRuleList
  kVPBackup,         // GetVPBackupRuleList
  kVPRecovery,       // GetVPRecoveryRuleList
};

// One rule list to read: the kind and its argument (a node's or a platform's UUID).
struct RuleListRead {
  RuleListKind kind;
  std::string_view node;
};

class DBDriver {
 public:
  explicit DBDriver(std::shared_ptr<Engine> db) : DB(std::move(db)) {}

  std::shared_ptr<Engine> DB;

  std::vector<Res> GetAllRes() const;
  // The same rows into `out`, replacing what it held; it keeps its elements and
  // their strings from one read to the next (see Records).
  void GetAllRes(Records<Res>& out) const;
  // Each row to `each`, in one record filled again for every row (copy what you
  // keep). Rows come only from a statement that completed.
  void GetAllRes(const std::function<void(const Res&)>& each) const;
  std::vector<StreamRule> GetAllStreamRule() const;
  void GetAllStreamRule(Records<StreamRule>& out) const;
  std::vector<SysConfigs> GetAllSysConfigs() const;
  // config_value of the first "cc_uuid" setting; empty when there is none.
  std::string GetCCUUID() const;
  std::vector<Tenant> GetAllTenant() const;
  // The first tenant with that cc_uuid; with an empty one, the first tenant.
  std::optional<Tenant> GetTenantByCCUUID(std::string_view cc) const;
  // The first cluster with that cls_uuid; with an empty one, the first cluster.
  std::optional<ContainerCluster> GetK8SByUUID(std::string_view uuid) const;
  // The schedule server with its type-5 token; empty fields when there is none.
  ScheduleSvr GetScheduleServer() const;

  std::vector<BizObj> GetBackupRuleList(std::string_view node) const;
  std::vector<BizObj> GetRecoveryRuleList(std::string_view node) const;
  std::vector<BizObj> GetFspBackupRuleList(std::string_view node) const;
  std::vector<BizObj> GetFspRecoveryRuleList(std::string_view node) const;
  std::vector<BizObj> GetK8sBackupRuleList(std::string_view node) const;
  std::vector<BizObj> GetK8sRecoveryRuleList(std::string_view node) const;
  std::vector<BizObj> GetBigdataBackupRuleList(std::string_view node) const;
  std::vector<BizObj> GetBigdataRecoveryRuleList(std::string_view node) const;
  std::vector<BizObj> GetVPRepRuleList(std::string_view vp) const;
  std::vector<BizObj> GetVPBackupRuleList(std::string_view vp) const;
  std::vector<BizObj> GetVPRecoveryRuleList(std::string_view vp) const;
  // Several rule lists, each read by the very statement its own operation runs
  // and with the same outcome (a failed one is an empty list), sent to the
  // database together on one connection where the driver can (PostgreSQL
  // pipelines them: one round trip for many). A statement that outlives its
  // bound leaves the connection unusable, so the lists not yet read then come
  // back empty too. out[i] is the list of reads[i].
  std::vector<std::vector<BizObj>> GetRuleLists(std::span<const RuleListRead> reads) const;

  // Sets column state to state.State in the rows of `table` whose `keyColumn`
  // equals `keyValue`; the rows matched, or the database's error. `table` and
  // `keyColumn` must be among the system's own names (the rule tables and
  // "nodes"; task_uuid, rule_uuid, node_uuid): anything else is refused unrun.
  Result<int64_t> UpdateStateColumn(std::string_view table, std::string_view keyColumn, std::string_view keyValue,
                                    const State& state) const;
};

// The names UpdateStateColumn accepts.
bool IsStateTable(std::string_view table);
bool IsStateKeyColumn(std::string_view column);

}  // namespace ordanix::models
