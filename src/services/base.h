// The handlers of the REST API (operations of BaseResource, which holds only
// what it was built with, so every handler may run on many requests at once)
// and their records.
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
#include <utility>
#include <vector>

#include "api/errcode.h"
#include "base/json.h"
#include "host/psutil.h"
#include "host/systemdctl.h"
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
  std::optional<host::Resources> Resources;
  std::optional<host::Processes> Processes;
  std::optional<std::vector<host::UnitStatus>> Services;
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
  std::function<void(host::Resources&)> resources = host::GetResources;
  std::function<void(host::Processes&, std::string_view, std::string_view, int64_t)> processes =
      host::GetProcesses;
  std::function<Result<std::vector<host::UnitStatus>>(std::string_view)> units = [](std::string_view pattern) {
    return host::ListUnits(pattern);
  };
};

// The work of systemInfo: checks every parameter first, then runs the parts the
// type asks for in parallel and waits for all. A failure row (badRequest) when a
// parameter is wrong; nothing has been started then.
std::pair<generalInfo, std::optional<errcode::CodeMsg>> getAllStats(const StatsQuery& q,
                                                                     const StatsReaders& readers = {});

// The Kubernetes queries (svcInfo, ingressInfo, nodeInfo, gvr); a route whose
// handler is empty answers 501.
struct K8sHandlers {
  rest::Handler svcInfo, ingressInfo, nodeInfo, gvr;
};

// What the handlers act through. The defaults are the host's own; tests hand in doubles.
struct ResourceDeps {
  // The cron controller's tenant refresh; empty: the refresh answers success and does nothing.
  std::function<void()> refreshTenants;
  StatsReaders readers;
  std::function<Status(std::string_view, std::string_view)> operate = [](std::string_view name,
                                                                         std::string_view operation) {
    return host::OperateService(name, operation);
  };
  std::function<Status(std::string_view, bool)> kill = host::KillProcess;
  K8sHandlers k8s;
  // The node checks' RPC clients (the program's, or a server's own made at Start).
  std::shared_ptr<const rpcs::Clients> rpc;
};

class BaseResource {
 public:
  explicit BaseResource(ResourceDeps deps) : deps_(std::move(deps)) {}

  static void uptime(rest::Request& req, rest::Response& res);
  static void uptimeV2(rest::Request& req, rest::Response& res);
  void systemInfo(rest::Request& req, rest::Response& res) const;
  void serviceOperation(rest::Request& req, rest::Response& res) const;
  void processOperation(rest::Request& req, rest::Response& res) const;
  void refreshTenant(rest::Request& req, rest::Response& res) const;
  void nodeCheck(rest::Request& req, rest::Response& res) const;
  void nodeCheckV2(rest::Request& req, rest::Response& res) const;
  const K8sHandlers& k8s() const { return deps_.k8s; }

 private:
  ResourceDeps deps_;
};

}  // namespace ordanix::services
