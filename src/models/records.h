// The records the daemon reads from and writes to the console's database, each
// with its columns beside it: the field, the column it is stored in (the field's
// name by ColumnName: ObjUUID -> obj_uuid) and the member it fills. The queries
// select these lists in this order. Records<R> holds the rows of repeated reads
// without freeing and reallocating them on every pass.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ordanix::models {

// A field of record R and the column it lives in.
template <class R>
struct Column {
  using Record = R;
  std::string_view field;
  std::string_view column;
  std::variant<std::string R::*, int64_t R::*> member;
};

// Rows of record R kept from one read to the next: clear() keeps every element,
// with its strings' capacity, and the next read assigns into them (a cleared
// vector would free every string longer than the 15 characters kept inline, and
// the identifiers have 36).
template <class R>
class Records {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Elements kept for reuse, filled or not.
  size_t kept() const { return items_.size(); }
  R& operator[](size_t i) { return items_[i]; }
  const R& operator[](size_t i) const { return items_[i]; }
  R* begin() { return items_.data(); }
  R* end() { return items_.data() + n_; }
  const R* begin() const { return items_.data(); }
  const R* end() const { return items_.data() + n_; }

  void clear() { n_ = 0; }
  void reserve(size_t n) { items_.reserve(n); }
  // The next element as an earlier read left it: the reader overwrites every field.
  R& Append() {
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
  }
  std::vector<R> ToVector() const { return std::vector<R>(begin(), end()); }

 private:
  std::vector<R> items_;
  size_t n_ = 0;  // the elements of the current read: items_[0, n_)
};

// A resource (node or database object), view res_view.
struct Res {
  std::string ObjUUID;
  std::string ObjName;
  int64_t ObjType = 0;
  int64_t ObjSubtype = 0;
  std::string ConfigAddr;
  int64_t ConfigPort = 0;
  std::string DataAddr;
  std::string PhyType;
  int64_t OsType = 0;
  int64_t ProxySwitch = 0;
  std::string NpsvrUUID;
  int64_t CreateTime = 0;
  std::string UserUUID;
  int64_t IsSsl = 0;
};

inline constexpr Column<Res> kResColumns[] = {
    {"ObjUUID", "obj_uuid", &Res::ObjUUID},
    {"ObjName", "obj_name", &Res::ObjName},
    {"ObjType", "obj_type", &Res::ObjType},
    {"ObjSubtype", "obj_subtype", &Res::ObjSubtype},
    {"ConfigAddr", "config_addr", &Res::ConfigAddr},
    {"ConfigPort", "config_port", &Res::ConfigPort},
    {"DataAddr", "data_addr", &Res::DataAddr},
    {"PhyType", "phy_type", &Res::PhyType},
    {"OsType", "os_type", &Res::OsType},
    {"ProxySwitch", "proxy_switch", &Res::ProxySwitch},
    {"NpsvrUUID", "npsvr_uuid", &Res::NpsvrUUID},
    {"CreateTime", "create_time", &Res::CreateTime},
    {"UserUUID", "user_uuid", &Res::UserUUID},
    {"IsSsl", "is_ssl", &Res::IsSsl},
};
inline constexpr std::string_view kResView = "res_view";

// An active rule, view active_rule_view.
struct StreamRule {
  std::string RuleUUID;
  std::string RuleName;
  int64_t Type = 0;
  int64_t Subtype = 0;
  std::string TgtType;
  std::string SrcDbUUID;
  std::string TgtDbUUID;
  std::string NodeUUID;
  int64_t CreateTime = 0;
  std::string UserUUID;
};

inline constexpr Column<StreamRule> kStreamRuleColumns[] = {
    {"RuleUUID", "rule_uuid", &StreamRule::RuleUUID},
    {"RuleName", "rule_name", &StreamRule::RuleName},
    {"Type", "type", &StreamRule::Type},
    {"Subtype", "subtype", &StreamRule::Subtype},
    {"TgtType", "tgt_type", &StreamRule::TgtType},
    {"SrcDbUUID", "src_db_uuid", &StreamRule::SrcDbUUID},
    {"TgtDbUUID", "tgt_db_uuid", &StreamRule::TgtDbUUID},
    {"NodeUUID", "node_uuid", &StreamRule::NodeUUID},
    {"CreateTime", "create_time", &StreamRule::CreateTime},
    {"UserUUID", "user_uuid", &StreamRule::UserUUID},
};
inline constexpr std::string_view kStreamRuleView = "active_rule_view";

// A console setting, table sys_config. The one named "cc_uuid" holds the control
// centre's identifier.
struct SysConfigs {
  int64_t ID = 0;
  std::string ConfigName;
  std::string ConfigValue;
};

inline constexpr Column<SysConfigs> kSysConfigsColumns[] = {
    {"ID", "id", &SysConfigs::ID},
    {"ConfigName", "config_name", &SysConfigs::ConfigName},
    {"ConfigValue", "config_value", &SysConfigs::ConfigValue},
};
inline constexpr std::string_view kSysConfigsTable = "sys_config";

// A tenant, table tenant. "__default__" lives in the main database; every other
// tenant has a database named after it.
struct Tenant {
  int64_t ID = 0;
  std::string TenantName;
  std::string CcUUID;
};

inline constexpr Column<Tenant> kTenantColumns[] = {
    {"ID", "id", &Tenant::ID},
    {"TenantName", "tenant_name", &Tenant::TenantName},
    {"CcUUID", "cc_uuid", &Tenant::CcUUID},
};
inline constexpr std::string_view kTenantTable = "tenant";

// A Kubernetes cluster, table container_cls.
struct ContainerCluster {
  std::string ClsUUID;
  std::string ClsName;
  int64_t ClsType = 0;
  std::string ClsConfig;
};

inline constexpr Column<ContainerCluster> kContainerClusterColumns[] = {
    {"ClsUUID", "cls_uuid", &ContainerCluster::ClsUUID},
    {"ClsName", "cls_name", &ContainerCluster::ClsName},
    {"ClsType", "cls_type", &ContainerCluster::ClsType},
    {"ClsConfig", "cls_config", &ContainerCluster::ClsConfig},
};
inline constexpr std::string_view kContainerClusterTable = "container_cls";

// A text that one thread may replace as a whole while others read it: readers
// take the current version, a writer swaps in a new one.
class SharedText {
 public:
  SharedText() : v_(std::make_shared<const std::string>()) {}
  SharedText(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}  // NOLINT: a text
  SharedText(const SharedText& o) : v_(o.Snapshot()) {}
  SharedText& operator=(const SharedText& o) {
    auto v = o.Snapshot();
    std::lock_guard lock(mu_);
    v_ = std::move(v);
    return *this;
  }

  std::string Load() const { return *Snapshot(); }
  std::shared_ptr<const std::string> Snapshot() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(std::string s) {
    auto v = std::make_shared<const std::string>(std::move(s));
    std::lock_guard lock(mu_);
    v_.swap(v);
  }

 private:
  mutable std::mutex mu_;  // guards v_ (the pointer only; the text is immutable)
  std::shared_ptr<const std::string> v_;
};

// The schedule server and its credentials (OsPwd, Token and Secret are stored
// encrypted). One record is shared by the state jobs of a planning pass, and a
// refreshed token is stored into it whole while they read it.
struct ScheduleSvr {
  std::string RpcAddr;
  int64_t RpcPort = 0;
  SharedText Token;
  std::string OsUser;
  std::string OsPwd;
  std::string UserName;
  std::string Secret;
};

// ScheduleSvr has no table: its fields come from schedule_svr joined with its
// type-5 ip_token row, read in this order.
struct JoinedColumn {
  std::string_view field;
  std::string_view table;
  std::string_view column;
};
inline constexpr JoinedColumn kScheduleSvrColumns[] = {
    {"RpcAddr", "schedule_svr", "rpc_addr"}, {"RpcPort", "schedule_svr", "rpc_port"},
    {"OsUser", "schedule_svr", "os_user"},   {"OsPwd", "schedule_svr", "os_pwd"},
    {"Secret", "ip_token", "secret"},        {"UserName", "ip_token", "user_name"},
    {"Token", "ip_token", "token"},
};

// One protection rule as the state synchronisation sees it.
struct BizObj {
  std::string BizType;  // the rule table the row came from
  int64_t IsDuplicate = 0;
  int64_t RuleType = 0;
  std::string ClientList;
  std::string Status;
  std::string State;  // JSON "state", omitted when empty
  std::string TaskUuid;
  std::string GroupUuid;
  std::string VpUuid;
  std::string PlatUuid;
  std::string WkUuid;
};

// The columns a rule list selects, under these names; a list that selects no
// source for a field leaves it empty or 0.
inline constexpr Column<BizObj> kBizObjColumns[] = {
    {"BizType", "biz_type", &BizObj::BizType},
    {"IsDuplicate", "is_duplicate", &BizObj::IsDuplicate},
    {"RuleType", "rule_type", &BizObj::RuleType},
    {"ClientList", "client_list", &BizObj::ClientList},
    {"Status", "status", &BizObj::Status},
    {"State", "state", &BizObj::State},
    {"TaskUuid", "task_uuid", &BizObj::TaskUuid},
    {"GroupUuid", "group_uuid", &BizObj::GroupUuid},
    {"VpUuid", "vp_uuid", &BizObj::VpUuid},
    {"PlatUuid", "plat_uuid", &BizObj::PlatUuid},
    {"WkUuid", "wk_uuid", &BizObj::WkUuid},
};

// The record of a state update.
struct State {
  std::string State;
};
inline constexpr std::string_view kStateColumn = "state";

}  // namespace ordanix::models
