// The queries of DBDriver, built per dialect from the records' field lists and
// the rule-list descriptions below.
#include "models/db_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <variant>

namespace ordanix::models {
namespace {

using Cell = std::optional<std::string>;


// A record field and the member it fills.
template <class R>
struct Field {
  std::string_view name;
  std::variant<std::string R::*, int64_t R::*> member;
};

// Decimal digits with an optional sign; anything else ends the number.
inline int64_t ParseInt(const char* p, size_t len) {
  const char* end = p + len;
  bool negative = p != end && *p == '-';
  if (negative || (p != end && *p == '+')) ++p;
  uint64_t v = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Builds records of type R from the rows as the driver hands them over, one
// member per column in order.
template <class R>
class RecordSink final : public RowSink {
 public:
  using Member = std::variant<std::string R::*, int64_t R::*>;
  explicit RecordSink(std::span<const Member> members) {
    slots_.reserve(members.size());
    for (const auto& m : members) {
      if (auto s = std::get_if<std::string R::*>(&m)) {
        slots_.push_back(Slot{*s, nullptr});
      } else {
        slots_.push_back(Slot{nullptr, std::get<int64_t R::*>(m)});
      }
    }
  }

  void Begin(size_t /*columns*/, size_t rowsHint) override { out_.reserve(out_.size() + rowsHint); }
  void Cell(const char* data, size_t len) override {
    if (col_ == 0) cur_ = &out_.emplace_back();
    if (col_ < slots_.size() && data != nullptr) {
      const Slot& slot = slots_[col_];
      if (slot.text) {
        (cur_->*slot.text).assign(data, len);
      } else {
        cur_->*slot.number = ParseInt(data, len);
      }
    }
    ++col_;
  }
  void EndRow() override {
    if (col_ < slots_.size()) bad_ = true;
    col_ = 0;
  }
  void Reset() override {
    out_.clear();
    col_ = 0;
    bad_ = false;
  }
  // The records, or none when the rows did not have the columns asked for.
  std::vector<R> Take() { return bad_ ? std::vector<R>() : std::move(out_); }

 private:
  struct Slot {
    std::string R::* text;
    int64_t R::* number;
  };
  std::vector<Slot> slots_;
  std::vector<R> out_;
  R* cur_ = nullptr;
  size_t col_ = 0;
  bool bad_ = false;
};

constexpr Field<Res> kResFields[] = {
    {"ObjUUID", &Res::ObjUUID},       {"ObjName", &Res::ObjName},         {"ObjType", &Res::ObjType},
    {"ObjSubtype", &Res::ObjSubtype}, {"ConfigAddr", &Res::ConfigAddr},   {"ConfigPort", &Res::ConfigPort},
    {"DataAddr", &Res::DataAddr},     {"PhyType", &Res::PhyType},         {"OsType", &Res::OsType},
    {"ProxySwitch", &Res::ProxySwitch}, {"NpsvrUUID", &Res::NpsvrUUID},   {"CreateTime", &Res::CreateTime},
    {"UserUUID", &Res::UserUUID},     {"IsSsl", &Res::IsSsl},
};
constexpr Field<StreamRule> kStreamRuleFields[] = {
    {"RuleUUID", &StreamRule::RuleUUID},   {"RuleName", &StreamRule::RuleName},
    {"Type", &StreamRule::Type},           {"Subtype", &StreamRule::Subtype},
    {"TgtType", &StreamRule::TgtType},     {"SrcDbUUID", &StreamRule::SrcDbUUID},
    {"TgtDbUUID", &StreamRule::TgtDbUUID}, {"NodeUUID", &StreamRule::NodeUUID},
    {"CreateTime", &StreamRule::CreateTime}, {"UserUUID", &StreamRule::UserUUID},
};
constexpr Field<SysConfigs> kSysConfigFields[] = {
    {"ID", &SysConfigs::ID}, {"ConfigName", &SysConfigs::ConfigName}, {"ConfigValue", &SysConfigs::ConfigValue}};
constexpr Field<Tenant> kTenantFields[] = {
    {"ID", &Tenant::ID}, {"TenantName", &Tenant::TenantName}, {"CcUUID", &Tenant::CcUUID}};
constexpr Field<ContainerCluster> kClusterFields[] = {
    {"ClsUUID", &ContainerCluster::ClsUUID}, {"ClsName", &ContainerCluster::ClsName},
    {"ClsType", &ContainerCluster::ClsType}, {"ClsConfig", &ContainerCluster::ClsConfig}};

// "SELECT "a", "b" FROM "table"" for the fields of a record.
template <class R, size_t N>
std::string SelectFrom(Dialect d, const Field<R> (&fields)[N], std::string_view table) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdent(d, ColumnName(fields[i].name));
  }
  sql += " FROM " + QuoteIdent(d, table);
  return sql;
}

template <class R, size_t N>
std::vector<R> ReadAll(Engine& e, const std::string& sql, const Args& args, const Field<R> (&fields)[N]) {
  std::array<typename RecordSink<R>::Member, N> members;
  for (size_t i = 0; i < N; ++i) members[i] = fields[i].member;
  RecordSink<R> sink(members);
  if (!e.Query(sql, args, sink)) return {};
  return sink.Take();
}

// The first row of a table, or of those whose `keyColumn` equals `key` when it
// is not empty.
template <class R, size_t N>
std::optional<R> First(Engine& e, const Field<R> (&fields)[N], std::string_view table, std::string_view keyColumn,
                       std::string_view key) {
  std::string sql = SelectFrom(e.dialect(), fields, table);
  Args args;
  if (!key.empty()) {
    sql += " WHERE " + QuoteIdent(e.dialect(), keyColumn) + " = " + e.Placeholder(1);
    args.emplace_back(std::string(key));
  }
  sql += " LIMIT 1";
  auto all = ReadAll(e, sql, args, fields);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// How one rule list reads its table.
struct RuleList {
  enum class Wk { NodeText, RuleColumn, Joined };
  enum class Where { Contains, RuleEquals, JoinedEquals };
  std::string_view table{};
  bool isDuplicate = false;
  std::string_view taskFrom = "task_uuid";
  bool groupUuid = false;
  bool backupColumns = false;  // rule_type from wk_data_type, and client_list
  std::string_view vpFrom{};     // rule column read into VpUuid
  std::string_view platFrom{};   // rule column read into PlatUuid
  Wk wk = Wk::NodeText;
  std::string_view joinTable{};  // left join, when set
  std::string_view joinOn{};     // "<joinTable>.<joinOther> = <table>.<joinOn>" ...
  std::string_view joinOther{};
  bool joinedFirst = false;    // ... written with the joined table's column first
  std::string_view wkJoined{};   // joined column read into WkUuid
  Where where = Where::Contains;
  std::string_view whereColumn{};
};

using BizMember = std::variant<std::string BizObj::*, int64_t BizObj::*>;

// A select list under construction, with its placeholders numbered in order.
class Select {
 public:
  explicit Select(Engine& e) : e_(e) {}
  std::string Col(std::string_view table, std::string_view column) const {
    return QuoteIdent(e_.dialect(), table) + "." + QuoteIdent(e_.dialect(), column);
  }
  std::string Bind(std::string value) {
    args_.emplace_back(std::move(value));
    return e_.Placeholder(static_cast<int>(args_.size()));
  }
  void Add(std::string expr, std::string_view alias, BizMember m) {
    if (!list_.empty()) list_ += ", ";
    list_ += expr + " AS " + QuoteIdent(e_.dialect(), alias);
    members_.push_back(m);
  }
  const std::string& List() const { return list_; }
  Args& args() { return args_; }
  const std::vector<BizMember>& members() const { return members_; }

 private:
  Engine& e_;
  std::string list_;
  Args args_;
  std::vector<BizMember> members_;
};

std::vector<BizObj> ReadRules(Engine& e, const RuleList& L, std::string_view node) {
  Select s(e);
  const std::string_view t = L.table;
  // The table's name is the system's constant, written as a literal.
  s.Add("'" + std::string(t) + "'", "biz_type", &BizObj::BizType);
  if (L.isDuplicate) s.Add(s.Col(t, "is_duplicate"), "is_duplicate", &BizObj::IsDuplicate);
  if (L.backupColumns) {
    s.Add(s.Col(t, "wk_data_type"), "rule_type", &BizObj::RuleType);
    s.Add(s.Col(t, "client_list"), "client_list", &BizObj::ClientList);
  }
  s.Add(s.Col(t, "status"), "status", &BizObj::Status);
  s.Add(s.Col(t, "state"), "state", &BizObj::State);
  s.Add(s.Col(t, L.taskFrom), "task_uuid", &BizObj::TaskUuid);
  if (L.groupUuid) s.Add(s.Col(t, "group_uuid"), "group_uuid", &BizObj::GroupUuid);
  if (!L.vpFrom.empty()) s.Add(s.Col(t, L.vpFrom), "vp_uuid", &BizObj::VpUuid);
  if (!L.platFrom.empty()) s.Add(s.Col(t, L.platFrom), "plat_uuid", &BizObj::PlatUuid);
  switch (L.wk) {
    case RuleList::Wk::NodeText: s.Add(s.Bind(std::string(node)), "wk_uuid", &BizObj::WkUuid); break;
    case RuleList::Wk::RuleColumn: s.Add(s.Col(t, "wk_uuid"), "wk_uuid", &BizObj::WkUuid); break;
    case RuleList::Wk::Joined: s.Add(s.Col(L.joinTable, L.wkJoined), "wk_uuid", &BizObj::WkUuid); break;
  }

  std::string sql = "SELECT " + s.List() + " FROM " + QuoteIdent(e.dialect(), t);
  if (!L.joinTable.empty()) {
    std::string ruleSide = s.Col(t, L.joinOn), otherSide = s.Col(L.joinTable, L.joinOther);
    sql += " LEFT JOIN " + QuoteIdent(e.dialect(), L.joinTable) + " ON " +
           (L.joinedFirst ? otherSide + " = " + ruleSide : ruleSide + " = " + otherSide);
  }
  switch (L.where) {
    case RuleList::Where::Contains:
      sql += " WHERE " + s.Col(t, L.whereColumn) + " LIKE " + s.Bind("%" + std::string(node) + "%");
      break;
    case RuleList::Where::RuleEquals:
      sql += " WHERE " + s.Col(t, L.whereColumn) + " = " + s.Bind(std::string(node));
      break;
    case RuleList::Where::JoinedEquals:
      sql += " WHERE " + s.Col(L.joinTable, L.whereColumn) + " = " + s.Bind(std::string(node));
      break;
  }

  RecordSink<BizObj> sink(s.members());
  if (!e.Query(sql, s.args(), sink)) return {};
  return sink.Take();
}

using Wk = RuleList::Wk;
using Where = RuleList::Where;

const RuleList kBackup{.table = "backup_rule", .isDuplicate = true, .groupUuid = true, .backupColumns = true,
                       .where = Where::Contains, .whereColumn = "client_list"};
const RuleList kRecovery{.table = "recovery_rule", .groupUuid = true, .wk = Wk::RuleColumn,
                         .where = Where::RuleEquals, .whereColumn = "wk_uuid"};
const RuleList kFspBackup{.table = "fsp_backup_rule", .isDuplicate = true, .taskFrom = "rule_uuid", .groupUuid = true,
                          .where = Where::Contains, .whereColumn = "client_list"};
const RuleList kFspRecovery{.table = "fsp_recovery_rule", .taskFrom = "rule_uuid", .wk = Wk::RuleColumn,
                            .where = Where::RuleEquals, .whereColumn = "wk_uuid"};
const RuleList kK8sBackup{.table = "container_backup_rule", .isDuplicate = true, .taskFrom = "rule_uuid",
                          .where = Where::Contains, .whereColumn = "client_list"};
const RuleList kK8sRecovery{.table = "container_recovery_rule", .taskFrom = "rule_uuid", .wk = Wk::RuleColumn,
                            .where = Where::RuleEquals, .whereColumn = "wk_uuid"};
const RuleList kBigdataBackup{.table = "bigdata_backup_rule", .isDuplicate = true, .taskFrom = "rule_uuid",
                              .where = Where::Contains, .whereColumn = "plat_list"};
const RuleList kBigdataRecovery{.table = "bigdata_recovery_rule", .taskFrom = "rule_uuid",
                                .platFrom = "platform_uuid", .joinTable = "bigdata_platform",
                                .joinOn = "platform_uuid", .joinOther = "platform_uuid", .joinedFirst = true,
                                .where = Where::JoinedEquals, .whereColumn = "host_uuid"};
const RuleList kVPRep{.table = "vp_rep_rule", .vpFrom = "vp_uuid", .wk = Wk::Joined, .joinTable = "vp_platform",
                      .joinOn = "vp_uuid", .joinOther = "vp_uuid", .wkJoined = "npsvr_uuid",
                      .where = Where::RuleEquals, .whereColumn = "vp_uuid"};
const RuleList kVPBackup{.table = "vp_backup_rule", .isDuplicate = true, .groupUuid = true, .vpFrom = "vp_uuid",
                         .wk = Wk::Joined, .joinTable = "vp_platform", .joinOn = "vp_uuid", .joinOther = "vp_uuid",
                         .wkJoined = "npsvr_uuid", .where = Where::RuleEquals, .whereColumn = "vp_uuid"};
const RuleList kVPRecovery{.table = "vp_recovery_rule", .groupUuid = true, .wk = Wk::Joined,
                           .joinTable = "vp_platform", .joinOn = "new_vp_uuid", .joinOther = "vp_uuid",
                           .wkJoined = "npsvr_uuid", .where = Where::RuleEquals, .whereColumn = "new_vp_uuid"};

constexpr std::array<std::string_view, 12> kStateTables = {
    "backup_rule",         "recovery_rule",         "fsp_backup_rule", "fsp_recovery_rule",
    "container_backup_rule", "container_recovery_rule", "bigdata_backup_rule", "bigdata_recovery_rule",
    "vp_rep_rule",         "vp_backup_rule",        "vp_recovery_rule", "nodes"};
constexpr std::array<std::string_view, 3> kStateKeys = {"task_uuid", "rule_uuid", "node_uuid"};

}  // namespace

bool IsStateTable(std::string_view table) {
  return std::find(kStateTables.begin(), kStateTables.end(), table) != kStateTables.end();
}
bool IsStateKeyColumn(std::string_view column) {
  return std::find(kStateKeys.begin(), kStateKeys.end(), column) != kStateKeys.end();
}

std::vector<Res> DBDriver::GetAllRes() const {
  return ReadAll(*DB, SelectFrom(DB->dialect(), kResFields, "res_view"), {}, kResFields);
}
std::vector<StreamRule> DBDriver::GetAllStreamRule() const {
  return ReadAll(*DB, SelectFrom(DB->dialect(), kStreamRuleFields, "active_rule_view"), {}, kStreamRuleFields);
}
std::vector<SysConfigs> DBDriver::GetAllSysConfigs() const {
  return ReadAll(*DB, SelectFrom(DB->dialect(), kSysConfigFields, "sys_config"), {}, kSysConfigFields);
}
std::string DBDriver::GetCCUUID() const {
  auto c = First(*DB, kSysConfigFields, "sys_config", "config_name", "cc_uuid");
  return c ? c->ConfigValue : std::string();
}
std::vector<Tenant> DBDriver::GetAllTenant() const {
  return ReadAll(*DB, SelectFrom(DB->dialect(), kTenantFields, "tenant"), {}, kTenantFields);
}
std::optional<Tenant> DBDriver::GetTenantByCCUUID(std::string_view cc) const {
  return First(*DB, kTenantFields, "tenant", "cc_uuid", cc);
}
std::optional<ContainerCluster> DBDriver::GetK8SByUUID(std::string_view uuid) const {
  return First(*DB, kClusterFields, "container_cls", "cls_uuid", uuid);
}

ScheduleSvr DBDriver::GetScheduleServer() const {
  const Dialect d = DB->dialect();
  auto col = [d](std::string_view t, std::string_view c) { return QuoteIdent(d, t) + "." + QuoteIdent(d, c); };
  const std::string sql = fmt::format(
      "SELECT {}, {}, {}, {}, {}, {}, {} FROM {} LEFT JOIN {} ON {} = {} AND {} = {} WHERE {} = 5 LIMIT 1",
      col("schedule_svr", "rpc_addr"), col("schedule_svr", "rpc_port"), col("schedule_svr", "os_user"),
      col("schedule_svr", "os_pwd"), col("ip_token", "secret"), col("ip_token", "user_name"), col("ip_token", "token"),
      QuoteIdent(d, "schedule_svr"), QuoteIdent(d, "ip_token"), col("schedule_svr", "rpc_addr"), col("ip_token", "ip"),
      col("schedule_svr", "rpc_port"), col("ip_token", "port"), col("ip_token", "token_type"));
  ScheduleSvr svr;
  auto rows = DB->Exec(sql, {});
  if (!rows || rows->cells.empty() || rows->cells.front().size() < 7) return svr;
  auto& r = rows->cells.front();
  auto text = [&r](size_t i) { return r[i] ? std::move(*r[i]) : std::string(); };
  svr.RpcAddr = text(0);
  svr.RpcPort = r[1] ? ParseInt(r[1]->data(), r[1]->size()) : 0;
  svr.OsUser = text(2);
  svr.OsPwd = text(3);
  svr.Secret = text(4);
  svr.UserName = text(5);
  svr.Token.Store(text(6));
  return svr;
}

std::vector<BizObj> DBDriver::GetBackupRuleList(std::string_view node) const { return ReadRules(*DB, kBackup, node); }
std::vector<BizObj> DBDriver::GetRecoveryRuleList(std::string_view node) const {
  return ReadRules(*DB, kRecovery, node);
}
std::vector<BizObj> DBDriver::GetFspBackupRuleList(std::string_view node) const {
  return ReadRules(*DB, kFspBackup, node);
}
std::vector<BizObj> DBDriver::GetFspRecoveryRuleList(std::string_view node) const {
  return ReadRules(*DB, kFspRecovery, node);
}
std::vector<BizObj> DBDriver::GetK8sBackupRuleList(std::string_view node) const {
  return ReadRules(*DB, kK8sBackup, node);
}
std::vector<BizObj> DBDriver::GetK8sRecoveryRuleList(std::string_view node) const {
  return ReadRules(*DB, kK8sRecovery, node);
}
std::vector<BizObj> DBDriver::GetBigdataBackupRuleList(std::string_view node) const {
  return ReadRules(*DB, kBigdataBackup, node);
}
std::vector<BizObj> DBDriver::GetBigdataRecoveryRuleList(std::string_view node) const {
  return ReadRules(*DB, kBigdataRecovery, node);
}
std::vector<BizObj> DBDriver::GetVPRepRuleList(std::string_view vp) const { return ReadRules(*DB, kVPRep, vp); }
std::vector<BizObj> DBDriver::GetVPBackupRuleList(std::string_view vp) const { return ReadRules(*DB, kVPBackup, vp); }
std::vector<BizObj> DBDriver::GetVPRecoveryRuleList(std::string_view vp) const {
  return ReadRules(*DB, kVPRecovery, vp);
}

Result<int64_t> DBDriver::UpdateStateColumn(std::string_view table, std::string_view keyColumn,
                                            std::string_view keyValue, const State& state) const {
  if (!IsStateTable(table)) return Fail(fmt::format("models: \"{}\" is not a table whose state is written", table));
  if (!IsStateKeyColumn(keyColumn)) return Fail(fmt::format("models: \"{}\" is not a state key column", keyColumn));
  const Dialect d = DB->dialect();
  const std::string sql = "UPDATE " + QuoteIdent(d, table) + " SET " + QuoteIdent(d, "state") + " = " +
                          DB->Placeholder(1) + " WHERE " + QuoteIdent(d, keyColumn) + " = " + DB->Placeholder(2);
  auto rows = DB->Exec(sql, {state.State, std::string(keyValue)});
  if (!rows) return Fail(rows.error());
  return rows->affected;
}

}  // namespace ordanix::models
