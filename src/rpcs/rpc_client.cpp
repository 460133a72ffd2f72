// The node and IA proxy calls: each is the call procedure with its method,
// transport and reply record.
#include "rpcs/rpc_client.h"

#include "config/config.h"
#include "rpcs/call.h"
#include "rpcs/transport.h"

namespace ordanix::rpcs {
namespace {

std::string RpcProtocol() {
  auto cfg = config::Cfg();
  return cfg ? cfg->Cron.RpcProtocol : std::string("http");
}

// The proxy answers one member per uuid asked: a node's state, version and
// process map, a database's state and version, a rule's stages. 16 KiB per uuid
// and 64 KiB for the rest is several times any real answer.
size_t ProxyReplyBound(size_t uuids) {
  constexpr size_t kPerUuid = 16u << 10, kBase = 64u << 10;
  return uuids >= (kMaxReplyBytes - kBase) / kPerUuid ? kMaxReplyBytes : kBase + uuids * kPerUuid;
}

}  // namespace

Result<PingRes> NodePing(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view ccUUID) {
  return TextCall<PingRes>(clients.Short(), protocol, address, port, "node.ping", genCommonReqStr(ccUUID),
                           &PingRes::Code);
}

Result<int64_t> NodeHello(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view param,
                          bool useConfiguredTransport) {
  const Transport& transport = useConfiguredTransport ? clients.Configured() : clients.Short();
  auto value = Call(transport, protocol, address, port, "rpc.node_hello", param, ReplyKind::Integer);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->integer;
}

void NodePingAsync(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view ccUUID,
                   std::move_only_function<void(Result<PingRes>)> done) {
  TextCallAsync<PingRes>(clients.Short(), protocol, address, port, "node.ping", genCommonReqStr(ccUUID),
                         &PingRes::Code, std::move(done));
}

void NodeHelloAsync(const Clients& clients, std::string_view protocol, std::string_view address, int64_t port, std::string_view param,
                    bool useConfiguredTransport, std::move_only_function<void(Result<int64_t>)> done) {
  const Transport& transport = useConfiguredTransport ? clients.Configured() : clients.Short();
  detail::StartAsync(transport, protocol, address, port, "rpc.node_hello", param, ReplyKind::Integer,
                     [done = std::move(done)](const detail::CallState& call, Result<std::string> body) mutable {
                       auto value = detail::Finish(call, std::move(body));
                       if (!value) return done(std::unexpected(std::move(value.error())));
                       done(value->integer);
                     });
}

Result<ActiveNodeStateResp> ActiveNodeState(const Clients& clients, std::string_view address, int64_t port, std::string_view ccUUID,
                                            const std::vector<std::string>& nodeUuids) {
  const ActiveNodeStateReq req{std::string(ccUUID), nodeUuids};
  return TextCall<ActiveNodeStateResp>(clients.Short(), RpcProtocol(), address, port, "IA.RPC_NODE_STATUS",
                                       json::Write(req), &ActiveNodeStateResp::Result, ProxyReplyBound(nodeUuids.size()));
}

Result<DbStateResp> ActiveDbState(const Clients& clients, std::string_view address, int64_t port, std::string_view ccUUID,
                                  const std::vector<std::string>& dbUuids) {
  const DbStateReq req{std::string(ccUUID), dbUuids};
  return TextCall<DbStateResp>(clients.Short(), RpcProtocol(), address, port, "IA.RPC_DB_STATE", json::Write(req),
                               &DbStateResp::Result, ProxyReplyBound(dbUuids.size()));
}

Result<RuleStateRes> ActiveRuleState(const Clients& clients, std::string_view address, int64_t port, std::string_view ccUUID,
                                     const std::vector<std::string>& ruleUuids) {
  const RuleStateReq req{std::string(ccUUID), ruleUuids};
  return TextCall<RuleStateRes>(clients.Short(), RpcProtocol(), address, port, "IA.RPC_RULE_STATE",
                                json::Write(req), &RuleStateRes::Result, ProxyReplyBound(ruleUuids.size()));
}

}  // namespace ordanix::rpcs
