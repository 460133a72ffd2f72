#include "cronctl/node_state.h"

#include <chrono>
#include <future>
#include <utility>

#include "config/config.h"
#include "log/logger.h"
#include "rpcs/rpc_client.h"

namespace ordanix::cronctl {
namespace {

std::string ProtocolFor(int64_t isSsl) {
  if (isSsl == 0) return "http";
  if (isSsl == 1) return "https";
  return config::Cfg()->Cron.RpcProtocol;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
}

}  // namespace

bool detectNodeStatus(const rpcs::Clients& rpc, const JobExecuteInfo& job, NodeBoard* board) {
  if (!job.Res) return true;  // nothing to probe
  const models::Res& res = *job.Res;
  if (res.ProxySwitch != 0 || res.ObjType != 0 || res.ObjSubtype != 0) return true;

  // On the RPC loops, not the blocking call: a pool of a thousand job
  // threads would otherwise keep a connection cache and reply buffers each.
  std::promise<Result<rpcs::PingRes>> answered;
  auto answer = answered.get_future();
  rpcs::NodePingAsync(rpc, ProtocolFor(res.IsSsl), res.ConfigAddr, res.ConfigPort, "",
                      [&answered](Result<rpcs::PingRes> r) { answered.set_value(std::move(r)); });
  auto reply = answer.get();
  if (!reply) {
    // The node's identity, so that the error can be acted on (the status page groups by it).
    log::L().Error("[updateState] Get version error", log::Err(reply.error()), log::Bool("online", false),
                   log::Int("code", -1), log::String("cc_uuid", job.CcUUID), log::String("obj_uuid", res.ObjUUID),
                   log::String("ConfigAddr", res.ConfigAddr), log::Int("ConfigPort", res.ConfigPort));
    if (board) board->Record(job, false, reply.error().Text());
    if (config::Cfg()->Cron.StateSkipOffline) updateNodeStatus(job, "OFFLINE");
    return false;
  }
  if (board) board->Record(job, true, {});
  log::L().Debug("[updateState] node verison", log::String("ConfigAddr", res.ConfigAddr),
                 log::Int("ConfigPort", res.ConfigPort), log::Int("code", reply->Code), log::Bool("online", true));
  return true;
}

void updateNodeStatus(const JobExecuteInfo& job, std::string_view status) {
  if (!job.Res || !job.DbDriver) return;
  NodeState state;
  state.NodeUuid = job.Res->ObjUUID;
  state.Status = std::string(status);
  state.UpdateTime = NowSeconds();
  auto written = job.DbDriver->UpdateStateColumn("nodes", "node_uuid", job.Res->ObjUUID,
                                                 models::State{json::Write(state)});
  if (!written) {
    log::L().Debug("[updateState] update node state failed", log::String("node_uuid", job.Res->ObjUUID),
                   log::Err(written.error()));
  }
}

}  // namespace ordanix::cronctl
