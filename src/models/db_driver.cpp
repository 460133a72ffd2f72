// The queries of DBDriver, built per dialect from the records' column lists
// (records.h) and the rule-list descriptions below. Rows go from the driver's
// buffers straight into the records, one call per row.
#include "models/db_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <type_traits>
#include <span>
#include <variant>

namespace ordanix::models {
namespace {

template <class R>
using Member = std::variant<std::string R::*, int64_t R::*>;

// Decimal digits with an optional sign; anything else ends the number.
inline int64_t ParseInt(const char* p, size_t len) {
  const char* end = p + len;
  bool negative = p != end && *p == '-';
  if (negative || (p != end && *p == '+')) ++p;
  uint64_t v = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Assigns the cells of a row to the members of a record, one member per column
// in order; the record's other members are reset, so that an element kept from
// an earlier read holds nothing stale. Strings are assigned into, keeping their
// capacity.
template <class R>
class Filler {
 public:
  Filler(std::span<const Member<R>> selected, std::span<const Column<R>> all) {
    slots_.reserve(selected.size());
    for (const auto& m : selected) slots_.push_back(SlotOf(m));
    for (const auto& c : all) {
      if (std::find(selected.begin(), selected.end(), c.member) == selected.end()) others_.push_back(SlotOf(c.member));
    }
  }
  size_t width() const { return slots_.size(); }

  void Fill(R& r, std::span<const CellRef> cells) const {
    const CellRef* cell = cells.data();
    for (const Slot& slot : slots_) {
      if (slot.text) {
        std::string& t = r.*slot.text;
        if (cell->data) {
          t.assign(cell->data, cell->size);
        } else {
          t.clear();
        }
      } else {
        r.*slot.number = cell->data ? ParseInt(cell->data, cell->size) : 0;
      }
      ++cell;
    }
    for (const Slot& slot : others_) {
      if (slot.text) {
        (r.*slot.text).clear();
      } else {
        r.*slot.number = 0;
      }
    }
  }

 private:
  struct Slot {
    std::string R::* text = nullptr;
    int64_t R::* number = nullptr;
  };
  static Slot SlotOf(const Member<R>& m) {
    if (auto t = std::get_if<std::string R::*>(&m)) return Slot{*t, nullptr};
    return Slot{nullptr, std::get<int64_t R::*>(m)};
  }
  std::vector<Slot> slots_;
  std::vector<Slot> others_;
};

template <class R>
R& NextOf(std::vector<R>& out) {
  return out.emplace_back();
}
template <class R>
R& NextOf(Records<R>& out) {
  return out.Append();
}

// Builds records into `out` (a fresh vector, or Records kept between reads) from
// the rows as the driver hands them over. A row narrower than the select list
// spoils the read: no records.
template <class R, class Out>
class RecordSink final : public RowSink {
 public:
  RecordSink(const Filler<R>& filler, Out& out) : filler_(filler), out_(out) {}
  void Begin(size_t /*columns*/, size_t rowsHint) override { out_.reserve(out_.size() + rowsHint); }
  void Row(std::span<const CellRef> cells) override {
    if (cells.size() < filler_.width()) {
      bad_ = true;
      return;
    }
    filler_.Fill(NextOf(out_), cells);
  }
  void Reset() override {
    out_.clear();
    bad_ = false;
  }
  bool bad() const { return bad_; }

 private:
  const Filler<R>& filler_;
  Out& out_;
  bool bad_ = false;
};

// Hands each row to a callback in one record that is filled again for each row.
template <class R>
class EachSink final : public RowSink {
 public:
  EachSink(const Filler<R>& filler, const std::function<void(const R&)>& each) : filler_(filler), each_(each) {}
  void Row(std::span<const CellRef> cells) override {
    if (cells.size() < filler_.width()) return;
    filler_.Fill(r_, cells);
    each_(r_);
  }
  void Reset() override {}

 private:
  const Filler<R>& filler_;
  const std::function<void(const R&)>& each_;
  R r_;
};

// The filler of a whole record's column list, made once.
template <const auto& Columns>
const auto& FillerOf() {
  using R = typename std::remove_cvref_t<decltype(Columns[0])>::Record;
  static const auto members = [] {
    std::array<Member<R>, std::size(Columns)> m;
    for (size_t i = 0; i < m.size(); ++i) m[i] = Columns[i].member;
    return m;
  }();
  static const Filler<R> filler(members, Columns);
  return filler;
}

// "SELECT "a", "b" FROM "table"" for the columns of a record.
template <class R, size_t N>
std::string SelectFrom(Dialect d, const Column<R> (&columns)[N], std::string_view table) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) sql += ", ";
    sql += QuoteIdent(d, columns[i].column);
  }
  sql += " FROM " + QuoteIdent(d, table);
  return sql;
}

template <const auto& Columns, class Out>
void ReadInto(Engine& e, const std::string& sql, const Args& args, Out& out) {
  using R = typename std::remove_cvref_t<decltype(Columns[0])>::Record;
  out.clear();
  RecordSink<R, Out> sink(FillerOf<Columns>(), out);
  if (!e.Query(sql, args, sink) || sink.bad()) out.clear();
}

template <const auto& Columns>
auto ReadAll(Engine& e, const std::string& sql, const Args& args) {
  using R = typename std::remove_cvref_t<decltype(Columns[0])>::Record;
  std::vector<R> out;
  ReadInto<Columns>(e, sql, args, out);
  return out;
}

template <const auto& Columns, class R>
void ReadEach(Engine& e, const std::string& sql, const std::function<void(const R&)>& each) {
  EachSink<R> sink(FillerOf<Columns>(), each);
  (void)e.Query(sql, {}, sink);  // reads report no errors: the rows seen are all there is
}

// Every row of `table`.
template <const auto& Columns>
const std::string& SelectAll(Dialect d, std::string_view table) {
  // One text per dialect, made once: the statement never changes.
  static const std::array<std::string, 3> sql = [table] {
    return std::array<std::string, 3>{SelectFrom(Dialect::Postgres, Columns, table),
                                      SelectFrom(Dialect::MySQL, Columns, table),
                                      SelectFrom(Dialect::DM, Columns, table)};
  }();
  return sql[static_cast<size_t>(d)];
}

// The first row of a table, or of those whose `keyColumn` equals `key` when it
// is not empty.
template <const auto& Columns>
auto First(Engine& e, std::string_view table, std::string_view keyColumn, std::string_view key) {
  using R = typename std::remove_cvref_t<decltype(Columns[0])>::Record;
  std::string sql = SelectFrom(e.dialect(), Columns, table);
  Args args;
  if (!key.empty()) {
    sql += " WHERE " + QuoteIdent(e.dialect(), keyColumn) + " = " + e.Placeholder(1);
    args.emplace_back(std::string(key));
  }
  sql += " LIMIT 1";
  auto all = ReadAll<Columns>(e, sql, args);
  if (all.empty()) return std::optional<R>();
  return std::optional<R>(std::move(all.front()));
}

// How one rule list reads its table.
struct RuleList {
  enum class Wk { NodeText, RuleColumn, Joined };
  enum class Where { Contains, RuleEquals, JoinedEquals };
  std::string_view table{};
  bool isDuplicate = false;
  std::string_view taskUuidFrom = "task_uuid";
  bool groupUuid = false;
  bool backupColumns = false;  // rule_type from wk_data_type, and client_list
  std::string_view vpUuidFrom{};     // rule column read into VpUuid
  std::string_view platUuidFrom{};   // rule column read into PlatUuid
  Wk wk = Wk::NodeText;
  std::string_view joinTable{};  // left join, when set
  std::string_view joinOn{};     // "<joinTable>.<joinOther> = <table>.<joinOn>" ...
  std::string_view joinOther{};
  bool joinedFirst = false;    // ... written with the joined table's column first
  std::string_view wkJoined{};   // joined column read into WkUuid
  Where where = Where::Contains;
  std::string_view whereColumn{};
};

using BizMember = Member<BizObj>;

// The column (the select list's name) of a BizObj member.
std::string_view BizColumn(BizMember m) {
  for (const auto& c : kBizObjColumns) {
    if (c.member == m) return c.column;
  }
  return {};  // every member is listed beside the record
}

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
  void Add(std::string expr, BizMember m) {
    if (!list_.empty()) list_ += ", ";
    list_ += expr + " AS " + QuoteIdent(e_.dialect(), BizColumn(m));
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

// One rule list's statement for one node: its text, its bound values and the
// members its columns fill.
struct RuleRead {
  std::string sql;
  Args args;
  std::vector<BizMember> members;
};

RuleRead BuildRuleRead(Engine& e, const RuleList& L, std::string_view node) {
  Select s(e);
  const std::string_view t = L.table;
  // The table's name is the system's constant, written as a literal.
  s.Add("'" + std::string(t) + "'", &BizObj::BizType);
  if (L.isDuplicate) s.Add(s.Col(t, "is_duplicate"), &BizObj::IsDuplicate);
  if (L.backupColumns) {
    s.Add(s.Col(t, "wk_data_type"), &BizObj::RuleType);
    s.Add(s.Col(t, "client_list"), &BizObj::ClientList);
  }
  s.Add(s.Col(t, "status"), &BizObj::Status);
  s.Add(s.Col(t, "state"), &BizObj::State);
  s.Add(s.Col(t, L.taskUuidFrom), &BizObj::TaskUuid);
  if (L.groupUuid) s.Add(s.Col(t, "group_uuid"), &BizObj::GroupUuid);
  if (!L.vpUuidFrom.empty()) s.Add(s.Col(t, L.vpUuidFrom), &BizObj::VpUuid);
  if (!L.platUuidFrom.empty()) s.Add(s.Col(t, L.platUuidFrom), &BizObj::PlatUuid);
  switch (L.wk) {
    case RuleList::Wk::NodeText: s.Add(s.Bind(std::string(node)), &BizObj::WkUuid); break;
    case RuleList::Wk::RuleColumn: s.Add(s.Col(t, "wk_uuid"), &BizObj::WkUuid); break;
    case RuleList::Wk::Joined: s.Add(s.Col(L.joinTable, L.wkJoined), &BizObj::WkUuid); break;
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

  return RuleRead{std::move(sql), std::move(s.args()), s.members()};
}

std::vector<BizObj> ReadRules(Engine& e, const RuleList& L, std::string_view node) {
  const RuleRead read = BuildRuleRead(e, L, node);
  Filler<BizObj> filler(read.members, kBizObjColumns);
  std::vector<BizObj> out;
  RecordSink<BizObj, std::vector<BizObj>> sink(filler, out);
  if (!e.Query(read.sql, read.args, sink) || sink.bad()) return {};
  return out;
}

using Wk = RuleList::Wk;
using Where = RuleList::Where;

const RuleList kBackup{.table = "backup_rule", .isDuplicate = true, .groupUuid = true, .backupColumns = true,
                       .where = Where::Contains, .whereColumn = "client_list"};
const RuleList kRecovery{.table = "recovery_rule", .groupUuid = true, .wk = Wk::RuleColumn,
                         .where = Where::RuleEquals, .whereColumn = "wk_uuid"};
const RuleList kFspBackup{.table = "fsp_backup_rule", .isDuplicate = true, .taskUuidFrom = "rule_uuid", .groupUuid = true,
                          .where = Where::Contains, .whereColumn = "client_list"};
const RuleList kFspRecovery{.table = "fsp_recovery_rule", .taskUuidFrom = "rule_uuid", .wk = Wk::RuleColumn,
                            .where = Where::RuleEquals, .whereColumn = "wk_uuid"};
const RuleList kK8sBackup{.table = "container_backup_rule", .isDuplicate = true, .taskUuidFrom = "rule_uuid",
                          .where = Where::Contains, .whereColumn = "client_list"};
const RuleList kK8sRecovery{.table = "container_recovery_rule", .taskUuidFrom = "rule_uuid", .wk = Wk::RuleColumn,
                            .where = Where::RuleEquals, .whereColumn = "wk_uuid"};
const RuleList kBigdataBackup{.table = "bigdata_backup_rule", .isDuplicate = true, .taskUuidFrom = "rule_uuid",
                              .where = Where::Contains, .whereColumn = "plat_list"};
const RuleList kBigdataRecovery{.table = "bigdata_recovery_rule", .taskUuidFrom = "rule_uuid",
                                .platUuidFrom = "platform_uuid", .joinTable = "bigdata_platform",
                                .joinOn = "platform_uuid", .joinOther = "platform_uuid", .joinedFirst = true,
                                .where = Where::JoinedEquals, .whereColumn = "host_uuid"};
const RuleList kVPRep{.table = "vp_rep_rule", .vpUuidFrom = "vp_uuid", .wk = Wk::Joined, .joinTable = "vp_platform",
                      .joinOn = "vp_uuid", .joinOther = "vp_uuid", .wkJoined = "npsvr_uuid",
                      .where = Where::RuleEquals, .whereColumn = "vp_uuid"};
const RuleList kVPBackup{.table = "vp_backup_rule", .isDuplicate = true, .groupUuid = true, .vpUuidFrom = "vp_uuid",
                         .wk = Wk::Joined, .joinTable = "vp_platform", .joinOn = "vp_uuid", .joinOther = "vp_uuid",
                         .wkJoined = "npsvr_uuid", .where = Where::RuleEquals, .whereColumn = "vp_uuid"};
const RuleList kVPRecovery{.table = "vp_recovery_rule", .groupUuid = true, .wk = Wk::Joined,
                           .joinTable = "vp_platform", .joinOn = "new_vp_uuid", .joinOther = "vp_uuid",
                           .wkJoined = "npsvr_uuid", .where = Where::RuleEquals, .whereColumn = "new_vp_uuid"};

const RuleList& RuleListOf(RuleListKind kind) {
  switch (kind) {
    case RuleListKind::kBackup: return kBackup;
    case RuleListKind::kRecovery: return kRecovery;
    case RuleListKind::kFspBackup: return kFspBackup;
    case RuleListKind::kFspRecovery: return kFspRecovery;
    case RuleListKind::kK8sBackup: return kK8sBackup;
    case RuleListKind::kK8sRecovery: return kK8sRecovery;
    case RuleListKind::kBigdataBackup: return kBigdataBackup;
    case RuleListKind::kBigdataRecovery: return kBigdataRecovery;
    case RuleListKind::kVPRep: return kVPRep;
    case RuleListKind::kVPBackup: return kVPBackup;
    case RuleListKind::kVPRecovery: return kVPRecovery;
  }
  return kBackup;  // every kind is listed above
}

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
  return ReadAll<kResColumns>(*DB, SelectAll<kResColumns>(DB->dialect(), kResView), {});
}
void DBDriver::GetAllRes(Records<Res>& out) const {
  ReadInto<kResColumns>(*DB, SelectAll<kResColumns>(DB->dialect(), kResView), {}, out);
}
void DBDriver::GetAllRes(const std::function<void(const Res&)>& each) const {
  ReadEach<kResColumns>(*DB, SelectAll<kResColumns>(DB->dialect(), kResView), each);
}
std::vector<StreamRule> DBDriver::GetAllStreamRule() const {
  return ReadAll<kStreamRuleColumns>(*DB, SelectAll<kStreamRuleColumns>(DB->dialect(), kStreamRuleView), {});
}
void DBDriver::GetAllStreamRule(Records<StreamRule>& out) const {
  ReadInto<kStreamRuleColumns>(*DB, SelectAll<kStreamRuleColumns>(DB->dialect(), kStreamRuleView), {}, out);
}
std::vector<SysConfigs> DBDriver::GetAllSysConfigs() const {
  return ReadAll<kSysConfigsColumns>(*DB, SelectAll<kSysConfigsColumns>(DB->dialect(), kSysConfigsTable), {});
}
std::string DBDriver::GetCCUUID() const {
  auto c = First<kSysConfigsColumns>(*DB, kSysConfigsTable, "config_name", "cc_uuid");
  return c ? c->ConfigValue : std::string();
}
std::vector<Tenant> DBDriver::GetAllTenant() const {
  return ReadAll<kTenantColumns>(*DB, SelectAll<kTenantColumns>(DB->dialect(), kTenantTable), {});
}
std::optional<Tenant> DBDriver::GetTenantByCCUUID(std::string_view cc) const {
  return First<kTenantColumns>(*DB, kTenantTable, "cc_uuid", cc);
}
std::optional<ContainerCluster> DBDriver::GetK8SByUUID(std::string_view uuid) const {
  return First<kContainerClusterColumns>(*DB, kContainerClusterTable, "cls_uuid", uuid);
}

ScheduleSvr DBDriver::GetScheduleServer() const {
  const Dialect d = DB->dialect();
  auto col = [d](std::string_view t, std::string_view c) { return QuoteIdent(d, t) + "." + QuoteIdent(d, c); };
  std::string list;
  for (const auto& c : kScheduleSvrColumns) {
    if (!list.empty()) list += ", ";
    list += col(c.table, c.column);
  }
  const std::string sql =
      fmt::format("SELECT {} FROM {} LEFT JOIN {} ON {} = {} AND {} = {} WHERE {} = 5 LIMIT 1", list,
                  QuoteIdent(d, "schedule_svr"), QuoteIdent(d, "ip_token"), col("schedule_svr", "rpc_addr"),
                  col("ip_token", "ip"), col("schedule_svr", "rpc_port"), col("ip_token", "port"),
                  col("ip_token", "token_type"));
  ScheduleSvr svr;
  auto rows = DB->Exec(sql, {});
  if (!rows || rows->cells.empty() || rows->cells.front().size() < std::size(kScheduleSvrColumns)) return svr;
  auto& r = rows->cells.front();
  auto text = [&r](size_t i) { return r[i] ? std::move(*r[i]) : std::string(); };
  // In the order of kScheduleSvrColumns.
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

std::vector<std::vector<BizObj>> DBDriver::GetRuleLists(std::span<const RuleListRead> reads) const {
  std::vector<std::vector<BizObj>> out(reads.size());
  if (reads.empty()) return out;
  std::vector<RuleRead> built;
  std::vector<Filler<BizObj>> fillers;
  std::vector<RecordSink<BizObj, std::vector<BizObj>>> sinks;
  std::vector<Statement> statements;
  built.reserve(reads.size());
  fillers.reserve(reads.size());
  sinks.reserve(reads.size());
  statements.reserve(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    built.push_back(BuildRuleRead(*DB, RuleListOf(reads[i].kind), reads[i].node));
    fillers.emplace_back(built.back().members, kBizObjColumns);
    sinks.emplace_back(fillers.back(), out[i]);
    statements.push_back(Statement{built.back().sql, &built.back().args, &sinks.back()});
  }
  auto errors = DB->QueryBatch(statements);
  for (size_t i = 0; i < reads.size(); ++i) {
    // As the single reads: a failed statement, or rows narrower than asked, give no rules.
    if (!errors || (*errors)[i] || sinks[i].bad()) out[i].clear();
  }
  return out;
}

Result<int64_t> DBDriver::UpdateStateColumn(std::string_view table, std::string_view keyColumn,
                                            std::string_view keyValue, const State& state) const {
  if (!IsStateTable(table)) return Fail(fmt::format("models: \"{}\" is not a table whose state is written", table));
  if (!IsStateKeyColumn(keyColumn)) return Fail(fmt::format("models: \"{}\" is not a state key column", keyColumn));
  const Dialect d = DB->dialect();
  const std::string sql = "UPDATE " + QuoteIdent(d, table) + " SET " + QuoteIdent(d, kStateColumn) + " = " +
                          DB->Placeholder(1) + " WHERE " + QuoteIdent(d, keyColumn) + " = " + DB->Placeholder(2);
  auto rows = DB->Exec(sql, {state.State, std::string(keyValue)});
  if (!rows) return Fail(rows.error());
  return rows->affected;
}

}  // namespace ordanix::models
