// Calls to agent nodes (node.ping, rpc.node_hello) and to the IA proxy (state of
// active nodes, databases and stream rules).
//
// Result convention: a failed call is the error (its numeric result counts as -1);
// a reply whose JSON text does not read gives a record with the numeric result -1,
// everything else empty, and no error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpcs/helper.h"
#include "rpcs/transport.h"

namespace ordanix::rpcs {

struct PingRes : CommonRes {
  std::string Version;

  static constexpr auto JsonFields() {
    return std::tuple{json::Base<CommonRes>(), json::Field("Version", &PingRes::Version)};
  }
};

struct ActiveNodeStateReq {
  std::string CcUUID;
  std::vector<std::string> NodeUuids;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cc_uuid", &ActiveNodeStateReq::CcUUID),
                      json::Field("node_uuids", &ActiveNodeStateReq::NodeUuids)};
  }
};

struct ActiveNodeStateResp {
  int64_t Result = 0;
  json::Any Nodes;  // null when the reply has none

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("Result", &ActiveNodeStateResp::Result),
                      json::Field("Nodes", &ActiveNodeStateResp::Nodes)};
  }
};

struct DbStateReq {
  std::string CcUUID;
  std::vector<std::string> DbUuids;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cc_uuid", &DbStateReq::CcUUID), json::Field("db_uuids", &DbStateReq::DbUuids)};
  }
};

struct DbStateResp {
  int64_t Result = 0;
  json::Any Dbs;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("Result", &DbStateResp::Result), json::Field("Dbs", &DbStateResp::Dbs)};
  }
};

struct RuleStateReq {
  std::string CcUUID;
  std::vector<std::string> RuleUuids;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("cc_uuid", &RuleStateReq::CcUUID),
                      json::Field("rule_uuids", &RuleStateReq::RuleUuids)};
  }
};

struct RuleStateRes {
  int64_t Result = 0;
  std::string Msg;
  json::Any Rules;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("Result", &RuleStateRes::Result), json::Field("Msg", &RuleStateRes::Msg),
                      json::Field("Rules", &RuleStateRes::Rules)};
  }
};

// Members of the proxy's "Nodes", "Dbs" and "Rules" objects.
struct NodeStatus {
  std::string State;
  std::string Version;
  std::map<std::string, std::string> Processes;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("state", &NodeStatus::State), json::Field("ver", &NodeStatus::Version),
                      json::Field("Processes", &NodeStatus::Processes)};
  }
};

struct DbStatus {
  std::string State;
  std::string Version;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("state", &DbStatus::State), json::Field("version", &DbStatus::Version)};
  }
};

struct RuleStatus {
  std::string WStage;
  std::string BStage;
  int64_t WState = 0;
  int64_t BState = 0;
  int64_t Progress = 0;
  std::string Idle;
  std::string Stage;
  std::string State;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("wStage", &RuleStatus::WStage), json::Field("bStage", &RuleStatus::BStage),
                      json::Field("wState", &RuleStatus::WState), json::Field("bState", &RuleStatus::BState),
                      json::Field("progress", &RuleStatus::Progress), json::Field("idle", &RuleStatus::Idle),
                      json::Field("stage", &RuleStatus::Stage), json::Field("state", &RuleStatus::State)};
  }
};

// "node.ping" over the short transport with the envelope for ccUUID.
Result<PingRes> NodePing(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view ccUUID);

// "rpc.node_hello" with `param` as it comes; the configured transport when
// `useConfiguredTransport`, else the short one. A reply that is not an integer is
// an error.
Result<int64_t> NodeHello(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view param,
                          bool useConfiguredTransport);

// The two node calls without waiting, for callers that keep many in flight (the
// node check, the state jobs): `done` runs on a loop thread and must not block.
void NodePingAsync(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view ccUUID,
                   std::move_only_function<void(Result<PingRes>)> done);
void NodeHelloAsync(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view param,
                    bool useConfiguredTransport, std::move_only_function<void(Result<int64_t>)> done);

// IA proxy calls over cron.rpc_protocol (read at each call) and the short transport.
Result<ActiveNodeStateResp> ActiveNodeState(const Clients& clients, std::string_view address, int64_t port, std::string_view ccUUID,
                                            const std::vector<std::string>& nodeUuids);
Result<DbStateResp> ActiveDbState(const Clients& clients, std::string_view address, int64_t port, std::string_view ccUUID,
                                  const std::vector<std::string>& dbUuids);
Result<RuleStateRes> ActiveRuleState(const Clients& clients, std::string_view address, int64_t port, std::string_view ccUUID,
                                     const std::vector<std::string>& ruleUuids);

}  // namespace ordanix::rpcs
