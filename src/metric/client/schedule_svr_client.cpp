/*
 * Asks the schedule server for its state and turns the first entry of the reply into figures. The
 * stored token goes out with the call; when the reply says it has expired, a new one is fetched,
 * stored and used for one more call. The calls share one deadline, and an early failure returns
 * the zero figures the result started with.
 */
#include "metric/client/schedule_svr_client.h"

#include <charconv>

#include "log/logger.h"

namespace ordanix::metric::client {
namespace {

constexpr std::string_view kProtocol = "https";

// std::from_chars takes no leading '+', so it is dropped first, except before a '-'. The whole
// text must be a number in range: "+12" gives 12, while "+-5", "12a" and "" give 0.
int64_t DecimalOrZero(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

// 0 stands for no bound, so a deadline already passed must give 1 ms instead.
std::chrono::milliseconds ScheduleSvrClient::Left(std::chrono::steady_clock::time_point deadline) const {
  if (timeout_.count() <= 0) return std::chrono::milliseconds(0);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 1 ? std::chrono::milliseconds(1) : left;
}

ScheduleSvrStats ScheduleSvrClient::GetSchedStats() {
  ScheduleSvrStats stats;
  if (ccUuid_.empty()) return stats;  // no schedule server configured
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const auto& L = log::L();
  const std::string& addr = scheduleSvr_.RpcAddr;

  rpcs::ScheduleSvrStateReq req;
  req.Common = rpcs::GenCommonReq(ccUuid_);
  req.Auth.Token = scheduleSvr_.Token.Load();
  req.Auth.UserUUID = "";

  auto resp = rpcs::ScheduleServerStatus(*rpc_, kProtocol, addr, scheduleSvr_.RpcPort, req, Left(deadline));
  if (!resp) {
    L.Debug("[exporter] get ScheduleServer status error", log::String("schedule_svr", addr), log::Err(resp.error()));
    return stats;
  }
  // The level is tested first to spare writing both JSON texts when debug is off.
  if (resp->Code != 0 && L.Enabled(log::Level::Debug)) {
    L.Debug("[exporter] get ScheduleServer status, code not 0", log::String("req", rpcs::MaskedJson(req)),
            log::String("resp", json::Write(*resp)));
  }
  // Other nonzero codes fall through, and the data of their reply is still read.
  if (resp->Code == rpcs::kTokenExpiredCode) {
    rpcs::TokenRefreshParams params{ccUuid_, addr, scheduleSvr_.RpcPort, scheduleSvr_.OsUser, scheduleSvr_.Secret};
    auto token = rpcs::RefreshScheduleSvrToken(*rpc_, kProtocol, addr, scheduleSvr_.RpcPort, params, Left(deadline));
    if (!token) {
      L.Debug("[exporter] get ScheduleServer status, refresh token error", log::String("schedule_svr", addr),
              log::Err(token.error()));
      return stats;
    }
    // Stored before the move below empties `*token`, so the next scrape starts with the new token.
    scheduleSvr_.Token.Store(*token);
    req.Auth.Token = std::move(*token);
    resp = rpcs::ScheduleServerStatus(*rpc_, kProtocol, addr, scheduleSvr_.RpcPort, req, Left(deadline));
    if (!resp) {
      L.Debug("[exporter] get ScheduleServer status error", log::String("schedule_svr", addr),
              log::Err(resp.error()));
      return stats;
    }
  }
  if (!resp->Data.empty()) {
    const auto& first = resp->Data.front();
    stats.EtcdActive = first.EtcdStatus == "ONLINE" ? 1 : 0;
    stats.ScheduleSvrActive = first.Status ? 1 : 0;
    stats.ScheduleSvrPid = DecimalOrZero(first.Pid);
  } else {
    L.Debug("[exporter] get ScheduleServer status, data empty", log::String("schedule_svr", addr),
            log::String("name", resp->Name));
  }
  return stats;
}

}  // namespace ordanix::metric::client
