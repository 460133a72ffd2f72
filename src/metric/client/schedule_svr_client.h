// The schedule server's own status over XML-RPC, with one token refresh when
// the token has expired. Failures never reach the caller: they show as zero
// figures and debug lines prefixed "[exporter]".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "metric/client/stats.h"
#include "models/records.h"
#include "rpcs/schedule_server.h"

namespace ordanix::metric::client {

class ScheduleSvrClient {
 public:
  // `scheduleSvr` has its Token and Secret decrypted; it becomes this client's
  // own, and a refreshed token is stored in it. `timeout` bounds one
  // GetSchedStats whole (both calls and the refresh between them); 0: the
  // transports' own bounds only. The calls go through `rpc` (null: clients of
  // this one's own, which bound its replies alone).
  ScheduleSvrClient(std::string ccUuid, models::ScheduleSvr scheduleSvr, std::chrono::milliseconds timeout,
                    std::shared_ptr<const rpcs::Clients> rpc = nullptr)
      : ccUuid_(std::move(ccUuid)),
        scheduleSvr_(std::move(scheduleSvr)),
        timeout_(timeout),
        rpc_(rpc ? std::move(rpc) : std::make_shared<const rpcs::Clients>(1, 1)) {}

  // Always without error; see above.
  ScheduleSvrStats GetSchedStats();

  const std::string& CcUuid() const { return ccUuid_; }
  const models::ScheduleSvr& Record() const { return scheduleSvr_; }

 private:
  // What is left of the bound (at least 1 ms), or 0 without a bound.
  std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) const;

  std::string ccUuid_;
  models::ScheduleSvr scheduleSvr_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const rpcs::Clients> rpc_;  // its calls are blocking: the loops need not run
};

}  // namespace ordanix::metric::client
