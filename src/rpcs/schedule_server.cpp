// Schedule-server calls over a fresh transport each, and the token refresh built
// on two of them; replies of any value kind are read through JSON.
#include "rpcs/schedule_server.h"

#include <fmt/format.h>

#include "rpcs/call.h"
#include "rpcs/transport.h"

namespace ordanix::rpcs {
namespace {

// Integer: the code itself. Text: JSON. Anything else: written as JSON first.
template <class Resp>
Result<Resp> AnyValueCall(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view method,
                          std::string_view param, bool printUnreadable,
                          std::chrono::milliseconds callTimeout = std::chrono::milliseconds(0)) {
  auto transport = clients.NewScheduleServerTransport(callTimeout);
  auto value = Call(*transport, protocol, address, port, method, param, ReplyKind::AnyValue);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind == xmlrpc::Value::Kind::Int) {
    Resp resp{};
    resp.Code = value->integer;
    return resp;
  }
  std::string text;
  if (value->kind == xmlrpc::Value::Kind::String) {
    text = std::move(value->text);
  } else {
    auto converted = xmlrpc::ToJson(*value);
    if (!converted) return Fail(Error::Wrap(method, converted.error()));
    text = std::move(*converted);
  }
  auto resp = json::Read<Resp>(text);
  if (!resp) {
    if (printUnreadable) PrintLine("err " + resp.error().Text());
    Resp unreadable{};
    unreadable.Code = -1;
    return unreadable;
  }
  return std::move(*resp);
}

}  // namespace

Result<ScheduleSvrStateResp> ScheduleServerStatus(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                                  const ScheduleSvrStateReq& req) {
  return AnyValueCall<ScheduleSvrStateResp>(clients, protocol, address, port, "schedule.sched_status", json::Write(req), true);
}

Result<ScheduleSvrStateResp> ScheduleServerStatus(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                                  const ScheduleSvrStateReq& req, std::chrono::milliseconds callTimeout) {
  return AnyValueCall<ScheduleSvrStateResp>(clients, protocol, address, port, "schedule.sched_status", json::Write(req), true,
                                            callTimeout);
}

Result<RuleStateResp> RuleInfo(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                               const RuleInfoReq& req) {
  return AnyValueCall<RuleStateResp>(clients, protocol, address, port, "schedule.backup_rule_info", json::Write(req), false);
}

Result<RuleStateResp> RuleInfo(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                               const RuleInfoReq& req, std::chrono::milliseconds callTimeout) {
  return AnyValueCall<RuleStateResp>(clients, protocol, address, port, "schedule.backup_rule_info", json::Write(req), false,
                                     callTimeout);
}

Result<PublicKeyResp> PublicKey(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                std::string_view ccUUID) {
  return TextCall<PublicKeyResp>(*clients.NewScheduleServerTransport(), protocol, address, port, "rpc.getPublicKey",
                                 genCommonReqStr(ccUUID), &PublicKeyResp::Error);
}

Result<TokenResp> ObtainToken(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, const TokenReq& req) {
  return TextCall<TokenResp>(*clients.NewScheduleServerTransport(), protocol, address, port, "rpc.node_os_auth",
                             json::Write(req), &TokenResp::Code);
}

Result<std::string> RefreshScheduleSvrToken(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                            const TokenRefreshParams& params) {
  return RefreshScheduleSvrToken(clients, protocol, address, port, params, std::chrono::milliseconds(0));
}

Result<std::string> RefreshScheduleSvrToken(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port,
                                            const TokenRefreshParams& params, std::chrono::milliseconds callTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + callTimeout;
  // A fresh schedule-server transport bound by what is left of `callTimeout`.
  auto transport = [&]() -> Result<std::unique_ptr<Transport>> {
    if (callTimeout.count() <= 0) return clients.NewScheduleServerTransport();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("token refresh: context deadline exceeded", ErrorKind::kTimeout);
    return clients.NewScheduleServerTransport(left);
  };
  // The key itself is not used: the call only has to succeed.
  auto keyTransport = transport();
  if (!keyTransport) return std::unexpected(std::move(keyTransport.error()));
  if (auto key = TextCall<PublicKeyResp>(**keyTransport, "https", params.RpcAddr, params.RpcPort, "rpc.getPublicKey",
                                         genCommonReqStr(params.CcUUID), &PublicKeyResp::Error);
      !key) {
    return std::unexpected(std::move(key.error()));
  }
  TokenReq req;
  req.Common = GenCommonReq(params.CcUUID);
  req.AuthType = 0;
  req.OsUser = params.OsUser;
  req.OsPasswd = params.OsPwd;
  auto tokenTransport = transport();
  if (!tokenTransport) return std::unexpected(std::move(tokenTransport.error()));
  auto resp = TextCall<TokenResp>(**tokenTransport, protocol, address, port, "rpc.node_os_auth", json::Write(req),
                                  &TokenResp::Code);
  if (resp && resp->Code == 0) return std::move(resp->Token);
  if (!resp) {
    PrintLine(fmt::format("err {} -1", resp.error().Text()));
    return std::unexpected(std::move(resp.error()));
  }
  PrintLine(fmt::format("err {}", resp->Code));
  return Fail(fmt::format("obtain token: code {}: {}", resp->Code, resp->Message));
}

std::string MaskSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string("******"); }

std::string MaskedJson(const ScheduleSvrStateReq& req) {
  ScheduleSvrStateReq copy = req;
  copy.Auth.Token = MaskSecret(copy.Auth.Token);
  return json::Write(copy);
}

std::string MaskedJson(const RuleInfoReq& req) {
  RuleInfoReq copy = req;
  copy.Auth.Token = MaskSecret(copy.Auth.Token);
  return json::Write(copy);
}

std::string MaskedJson(const TokenReq& req) {
  TokenReq copy = req;
  copy.OsPasswd = MaskSecret(copy.OsPasswd);
  return json::Write(copy);
}

}  // namespace ordanix::rpcs
