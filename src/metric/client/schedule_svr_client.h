// The schedule server's own status over XML-RPC, with one token refresh when
// the token has expired. Failures never reach the caller: they show as zero
// figures and debug lines prefixed "[exporter]".
#pragma once

#include <chrono>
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
  // transports' own bounds only.
  ScheduleSvrClient(std::string ccUuid, models::ScheduleSvr scheduleSvr, std::chrono::milliseconds timeout)
      : ccUuid_(std::move(ccUuid)), scheduleSvr_(std::move(scheduleSvr)), timeout_(timeout) {}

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
};

}  // namespace ordanix::metric::client
