// Node reachability check: which ports of an address answer the node greeting
// ("rpc.node_hello") of an agent node's RPC service.
//
// Every port of the range is probed through the asynchronous RPC transport, at
// most the node-check bound at once per request and at most the probe budget's
// descriptors across all requests; the request's own thread submits the probes
// and waits, so a full range costs no thread per probe.
//
// JSON shapes: CheckResult is {"code","message","activeList","inactiveList"},
// CheckResultV2 is {"activeList","inactiveList"}; both lists are always written,
// [] when empty, each entry {"ip","port"} with the ip text as the caller gave it.
// "code" and "message" are written here as the two keys the shared BaseResponse
// has, so the version-1 answer is this record as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "rpcs/transport.h"
#include "runtime/fd_budget.h"

namespace ordanix::services {

struct ActivePeer {
  std::string IP;
  int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ip", &ActivePeer::IP), json::Field("port", &ActivePeer::Port)};
  }
};

struct InactivePeer {
  std::string IP;
  int64_t Port = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ip", &InactivePeer::IP), json::Field("port", &InactivePeer::Port)};
  }
};

// Lists as optionals that are always set: an empty std::vector would be written as null.
struct CheckResult {
  int16_t Code = 0;  // 0 valid request, -1 invalid
  std::string Message;
  std::optional<std::vector<ActivePeer>> Active = std::vector<ActivePeer>{};
  std::optional<std::vector<InactivePeer>> Inactive = std::vector<InactivePeer>{};

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &CheckResult::Code), json::Field("message", &CheckResult::Message),
                      json::Field("activeList", &CheckResult::Active),
                      json::Field("inactiveList", &CheckResult::Inactive)};
  }
};

struct CheckResultV2 {
  std::optional<std::vector<ActivePeer>> Active = std::vector<ActivePeer>{};
  std::optional<std::vector<InactivePeer>> Inactive = std::vector<InactivePeer>{};

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("activeList", &CheckResultV2::Active),
                      json::Field("inactiveList", &CheckResultV2::Inactive)};
  }
};

// Default node-check bound, also taken for a configured bound below 1.
inline constexpr int64_t kDefaultNodeCheckBound = 500;

// Each text argument is the query parameter's text, std::nullopt when absent.
// Entries are in completion order. Returns once every probe of the range has
// ended, or a little before the context's deadline (kNodeCheckAnswerMargin, at
// most a tenth of the time left) or at its stop: the ports whose probes had not
// ended then follow in the inactive list, in ascending order, and are logged as
// cut. Probes hold descriptors of `budget`, waiting in turn for them; a probe
// cut ends later by its own bounds, so `budget` and `rpc` (whose configured
// transport carries the probes) must outlive it.
CheckResult nodeCheckCommon(const rpcs::Clients& rpc, const Ctx& ctx, DescriptorBudget& budget, const std::optional<std::string>& ip,
                            const std::optional<std::string>& portStart, const std::optional<std::string>& portEnd,
                            const std::optional<std::string>& isSsl);
// The same with the process-wide ProbeBudget().
CheckResult nodeCheckCommon(const rpcs::Clients& rpc, const Ctx& ctx, const std::optional<std::string>& ip,
                            const std::optional<std::string>& portStart, const std::optional<std::string>& portEnd,
                            const std::optional<std::string>& isSsl);
// The same without a deadline.
CheckResult nodeCheckCommon(const rpcs::Clients& rpc, const std::optional<std::string>& ip,
                            const std::optional<std::string>& portStart,
                            const std::optional<std::string>& portEnd, const std::optional<std::string>& isSsl);

// Time kept before a request's deadline for writing the answer.
inline constexpr std::chrono::seconds kNodeCheckAnswerMargin{2};

// The descriptors all node checks' probes may hold at once, shared by every
// request: ProbeShare() of the descriptor limit at first use.
DescriptorBudget& ProbeBudget();

CheckResultV2 ToV2(const CheckResult& r);

// The start-up value of service.max_routine_num; below 1 keeps 500.
void SetNodeCheckBound(int64_t bound);
int64_t NodeCheckBound();

}  // namespace ordanix::services
