// Calls to the schedule server (its own status, the live state of rules) and the
// renewal of its access token. Each call uses a transport of its own (20 s
// connect, no connection reuse).
//
// Result convention as in rpcs/rpc_client.h: a failed call is the error; an
// unreadable reply gives Code -1 with empty members and no error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpcs/helper.h"
#include "rpcs/transport.h"

namespace ordanix::rpcs {

// Reply code of a request whose token is no longer accepted.
inline constexpr int64_t kTokenExpiredCode = -1011112119;

struct Auth {
  std::string Token;
  std::string UserUUID;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("token", &Auth::Token), json::Field("user_uuid", &Auth::UserUUID)};
  }
};

struct ScheduleSvrStateReq {
  std::optional<CommonReq> Common;  // flattened: "cc_uuid", "rpc_common_params"
  rpcs::Auth Auth;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed(&ScheduleSvrStateReq::Common), json::Field("auth", &ScheduleSvrStateReq::Auth)};
  }
};

struct ScheduleSvrStateData {
  bool Status = false;
  int64_t MemUsed = 0;
  std::string RunningTime;
  std::string Pid;  // a decimal number as text
  std::string IP;
  std::string EtcdStatus;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &ScheduleSvrStateData::Status),
                      json::Field("mem_used", &ScheduleSvrStateData::MemUsed),
                      json::Field("running_time", &ScheduleSvrStateData::RunningTime),
                      json::Field("pid", &ScheduleSvrStateData::Pid), json::Field("ip", &ScheduleSvrStateData::IP),
                      json::Field("etcd_status", &ScheduleSvrStateData::EtcdStatus)};
  }
};

struct ScheduleSvrStateResp : CommonRes {
  std::string Name;
  std::vector<ScheduleSvrStateData> Data;

  static constexpr auto JsonFields() {
    return std::tuple{json::Base<CommonRes>(), json::Field("name", &ScheduleSvrStateResp::Name),
                      json::Field("data", &ScheduleSvrStateResp::Data)};
  }
};

struct RuleInfoClient {
  std::string WkUUID;

  static constexpr auto JsonFields() { return std::tuple{json::Field("wk_uuid", &RuleInfoClient::WkUUID)}; }
};

struct Rules {
  std::string TaskUUID;
  std::string GroupUUID;
  std::vector<RuleInfoClient> Client;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("task_uuid", &Rules::TaskUUID), json::Field("group_uuid", &Rules::GroupUUID),
                      json::Field("client", &Rules::Client)};
  }
};

struct RuleInfoReq {
  std::optional<CommonReq> Common;  // flattened
  std::vector<rpcs::Rules> Rules;   // null when empty
  rpcs::Auth Auth;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed(&RuleInfoReq::Common), json::Field("rules", &RuleInfoReq::Rules),
                      json::Field("auth", &RuleInfoReq::Auth)};
  }
};

struct NextPlanResp {
  int64_t NextTime = 0;
  std::string SchedName;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("next_time", &NextPlanResp::NextTime),
                      json::Field("sched_name", &NextPlanResp::SchedName)};
  }
};

// The state of one rule on one client; also the value stored per client in a
// rule's state column.
struct RuleState {
  std::string BizType;
  int64_t RcTime = 0;
  std::string TaskUuid;
  std::optional<NextPlanResp> NextPlan;
  std::string MountPath;
  std::string Status;
  std::string WkUuid;
  int64_t UpdateTime = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("biz_type", &RuleState::BizType),   json::Field("rc_time", &RuleState::RcTime),
                      json::Field("task_uuid", &RuleState::TaskUuid), json::Field("next_plan", &RuleState::NextPlan),
                      json::Field("mount_path", &RuleState::MountPath), json::Field("status", &RuleState::Status),
                      json::Field("wk_uuid", &RuleState::WkUuid),     json::Field("time", &RuleState::UpdateTime)};
  }
};

struct RuleStateResp : CommonRes {
  std::vector<RuleState> RuleInfo;

  static constexpr auto JsonFields() {
    return std::tuple{json::Base<CommonRes>(), json::Field("rules_info", &RuleStateResp::RuleInfo)};
  }
};

struct PublicKeyResp {
  int64_t Error = 0;
  std::string PublicKey;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("error", &PublicKeyResp::Error), json::Field("publicKey", &PublicKeyResp::PublicKey)};
  }
};

struct TokenReq {
  CommonReq Common;  // flattened
  int64_t AuthType = 0;
  std::string OsUser;
  std::string OsPasswd;  // never logged: see MaskedJson

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed(&TokenReq::Common), json::Field("auth_type", &TokenReq::AuthType),
                      json::Field("os_user", &TokenReq::OsUser), json::Field("os_passwd", &TokenReq::OsPasswd)};
  }
};

struct TokenResp {
  int64_t Code = 0;
  std::string Token;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &TokenResp::Code), json::Field("token", &TokenResp::Token),
                      json::Field("message", &TokenResp::Message)};
  }
};

// What a caller hands to the refresh; OsPwd is the OS password in clear.
struct TokenRefreshParams {
  std::string CcUUID;
  std::string RpcAddr;
  int64_t RpcPort = 0;
  std::string OsUser;
  std::string OsPwd;
};

// "schedule.sched_status"; the reply may be an integer (the code), a JSON text or
// a structured value. An unreadable reply also prints "err <reason>".
Result<ScheduleSvrStateResp> ScheduleServerStatus(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                                  const ScheduleSvrStateReq& req);
// The same with the whole call, reply body included, ended after `callTimeout`
// (0: no such bound).
Result<ScheduleSvrStateResp> ScheduleServerStatus(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                                  const ScheduleSvrStateReq& req, std::chrono::milliseconds callTimeout);
// "schedule.backup_rule_info", replies read as for ScheduleServerStatus.
Result<RuleStateResp> RuleInfo(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                               const RuleInfoReq& req);
// The same with the whole call, reply body included, ended after `callTimeout`
// (0: no such bound).
Result<RuleStateResp> RuleInfo(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                               const RuleInfoReq& req, std::chrono::milliseconds callTimeout);
// "rpc.getPublicKey" with the envelope for ccUUID; an unreadable text gives Error -1.
Result<PublicKeyResp> PublicKey(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                std::string_view ccUUID);
// "rpc.node_os_auth".
Result<TokenResp> ObtainToken(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, const TokenReq& req);

// A new token: PublicKey over https, then ObtainToken over `protocol`. Fails when
// either call fails or the token reply's code is not 0 (then prints
// "err [<call error>] <code>"). The caller stores the token.
Result<std::string> RefreshScheduleSvrToken(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                            const TokenRefreshParams& params);
// The same with both calls together ended after `callTimeout` (0: no such bound).
Result<std::string> RefreshScheduleSvrToken(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                            const TokenRefreshParams& params, std::chrono::milliseconds callTimeout);

// JSON texts for logs, with the token (and the OS password) masked.
std::string MaskedJson(const ScheduleSvrStateReq& req);
std::string MaskedJson(const RuleInfoReq& req);
std::string MaskedJson(const TokenReq& req);
std::string MaskSecret(std::string_view secret);

}  // namespace ordanix::rpcs
