// Whether a state job's resource answers, and the "OFFLINE" row of a node that
// does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "cronctl/job.h"
#include "cronctl/node_board.h"
#include "rpcs/transport.h"

namespace ordanix::cronctl {

// The state text written into a node's row of "nodes".
struct NodeState {
  std::string BizType = "nodes";
  std::string NodeUuid;
  std::string Status;
  json::Any Detail;  // always null
  int32_t Maintenance = 0;
  std::string Version;
  std::string KernelVersion;
  int64_t UpdateTime = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("biz_type", &NodeState::BizType),
                      json::Field("node_uuid", &NodeState::NodeUuid),
                      json::Field("status", &NodeState::Status),
                      json::Field("detail", &NodeState::Detail),
                      json::Field("maintenance", &NodeState::Maintenance),
                      json::Field("version", &NodeState::Version),
                      json::Field("kernel_version", &NodeState::KernelVersion),
                      json::Field("time", &NodeState::UpdateTime)};
  }
};

// True when the resource counts as online. Only plain nodes (type and subtype 0,
// no proxy) are probed with node.ping; a node that does not answer is written
// "OFFLINE" when cron.state_skip_offline is set.
// A probed node is recorded on `board` when one is given. The ping goes out on
// `rpc`'s loops.
bool detectNodeStatus(const rpcs::Clients& rpc, const JobExecuteInfo& job, NodeBoard* board = nullptr);

// Writes a NodeState with `status` and the current second into the node's row;
// a failed write is logged at debug level and dropped.
void updateNodeStatus(const JobExecuteInfo& job, std::string_view status);

}  // namespace ordanix::cronctl
