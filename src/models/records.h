// The records the daemon reads from and writes to the console's database. Each
// field lives in the column its name gives by ColumnName (ObjUUID -> obj_uuid).
#pragma once

#include <mutex>
#include <cstdint>
#include <memory>
#include <string>

namespace ordanix::models {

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

// A console setting, table sys_config. The one named "cc_uuid" holds the control
// centre's identifier.
struct SysConfigs {
  int64_t ID = 0;
  std::string ConfigName;
  std::string ConfigValue;
};

// A tenant, table tenant. "__default__" lives in the main database; every other
// tenant has a database named after it.
struct Tenant {
  int64_t ID = 0;
  std::string TenantName;
  std::string CcUUID;
};

// A Kubernetes cluster, table container_cls.
struct ContainerCluster {
  std::string ClsUUID;
  std::string ClsName;
  int64_t ClsType = 0;
  std::string ClsConfig;
};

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

// The record of a state update.
struct State {
  std::string State;
};

}  // namespace ordanix::models
