// The handlers of the REST API (operations of BaseResource, which holds no
// state, so every handler may run on many requests at once) and their records.
//
// JSON shapes: UpDuration {"code","message","uptime"}; Uptime {"uptime"};
// generalInfo writes only the members its type asked for: "processes" is []
// when no process matched, "services" null when the listing failed or found
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/errcode.h"
#include "common/json.h"
#include "common/psutil.h"
#include "common/systemdctl.h"
#include "rpcs/transport.h"
#include "services/rest.h"

namespace ordanix::services {

struct UpDuration {
  errcode::BaseResponse Base;
  double Uptime = 0;  // Duration since start time.
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed(&UpDuration::Base), json::Field("uptime", &UpDuration::Uptime)};
  }
};

struct Uptime {
  double Uptime = 0;  // Duration since start time.
  static constexpr auto JsonFields() { return std::tuple{json::Field("uptime", &Uptime::Uptime)}; }
};

struct generalInfo {
  std::optional<common::Resources> Resources;
  std::optional<common::Processes> Processes;
  std::optional<std::vector<common::UnitStatus>> Services;
  // Members that are absent are left out.
  std::string Json() const;
};

// Request body of the two control endpoints; "Operate" is read without regard to case.
struct Operation {
  std::string Operate;
  static constexpr auto JsonFields() { return std::tuple{json::Field("Operate", &Operation::Operate)}; }
};

// The query parameters of systemInfo, as given (nullopt when absent).
struct StatsQuery {
  std::optional<std::string> type;
  std::optional<std::string> sortBy;
  std::optional<std::string> limit;
  std::optional<std::string> filterName;
};

// The readers getAllStats runs; tests may replace them.
struct StatsReaders {
  std::function<void(common::Resources&)> resources = common::GetResources;
  std::function<void(common::Processes&, std::string_view, std::string_view, int64_t)> processes =
      common::GetProcesses;
  std::function<Result<std::vector<common::UnitStatus>>(std::string_view)> units = common::ListUnits;
};

// The work of systemInfo: checks every parameter first, then runs the parts the
// type asks for in parallel and waits for all. A failure row (badRequest) when a
// parameter is wrong; nothing has been started then.
std::pair<generalInfo, std::optional<errcode::CodeMsg>> getAllStats(const StatsQuery& q,
                                                                     const StatsReaders& readers = {});

struct BaseResource {
  static void uptime(rest::Request& req, rest::Response& res);
  static void uptimeV2(rest::Request& req, rest::Response& res);
  static void systemInfo(rest::Request& req, rest::Response& res);
  static void serviceOperation(rest::Request& req, rest::Response& res);
  static void processOperation(rest::Request& req, rest::Response& res);
  static void refreshTenant(rest::Request& req, rest::Response& res);
  static void nodeCheck(const rpcs::Clients& rpc, rest::Request& req, rest::Response& res);
  static void nodeCheckV2(const rpcs::Clients& rpc, rest::Request& req, rest::Response& res);
};

// The Kubernetes queries (svcInfo, ingressInfo, nodeInfo, gvr) come with their
// own issue; until set their routes answer 501.
struct K8sHandlers {
  rest::Handler svcInfo, ingressInfo, nodeInfo, gvr;
};
void SetK8sHandlers(K8sHandlers handlers);

// Tests: replace the readers systemInfo uses (default: the host's).
void SetStatsReadersForTesting(StatsReaders readers);
// Tests: replace the service operation and the kill.
void SetControlForTesting(std::function<Status(std::string_view, std::string_view)> operate,
                          std::function<Status(std::string_view, bool)> kill);

}  // namespace ordanix::services
