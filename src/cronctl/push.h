// The health push: the tenant's active nodes, databases and stream rules asked
// of the IA proxy, each turned into a series of 1 (available) or 0 under the
// label push.id_name of the gauge push.metric_name, and the set PUT to every
// push.urls entry under job = push.job_name, instance = the tenant's cc_uuid.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/db_driver.h"
#include "models/records.h"
#include "rpcs/transport.h"

namespace prometheus {
class Registry;
class Gauge;
template <typename T>
class Family;
}  // namespace prometheus

namespace ordanix::cronctl {

// A push request that has not completed after this is abandoned and logged as a
// failed push: a push runs every push.interval seconds (10 by default), so a
// stuck gateway must not hold a run past the next one. The connection attempt
// alone is bounded by kPushConnectTimeout within it.
inline constexpr std::chrono::milliseconds kPushTimeout{10000};
inline constexpr std::chrono::milliseconds kPushConnectTimeout{3000};

// The HELP of the pushed gauge: what a series' value means to whoever reads the
// Pushgateway.
inline constexpr std::string_view kHealthHelp =
    "1 when the active node, database or stream rule named by the id label is available as the IA proxy "
    "reports it (a node online with every process normal, a database in state normal, a rule tracking without "
    "error), 0 when not";

// The gauge of one run: made fresh, so that no series survives into the next.
class HealthGauge {
 public:
  // Fails when the metric or label name is not a valid Prometheus name.
  static Result<std::unique_ptr<HealthGauge>> Make(const std::string& metricName, const std::string& idName);
  ~HealthGauge();

  void Set(const std::string& id, double value);
  // The text exposition of the family.
  std::string Text() const;
  // The values set so far, by id (tests and logs).
  std::map<std::string, double> Values() const;

 private:
  HealthGauge() = default;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* family_ = nullptr;
  std::string idName_;
  std::map<std::string, double> values_;
};

// Returns true when the run got to the push step (pushes failed or not, and also
// with no URL configured); false without a resource or an active node. The
// IA proxy is asked through `rpc`; each push request ends after `timeout`.
bool pushState(const rpcs::Clients& rpc, models::DBDriver& db, const std::string& ccUUID,
               std::chrono::milliseconds timeout = kPushTimeout);

void getActiveNodeStatus(const rpcs::Clients& rpc, const std::string& ccUUID, const std::vector<models::Res>& nodes,
                         HealthGauge& gauge);
void getDbStatus(const rpcs::Clients& rpc, const std::string& ccUUID, const std::vector<models::Res>& dbs,
                 HealthGauge& gauge);
void getRuleStatus(const rpcs::Clients& rpc, const models::DBDriver& db, const std::string& ccUUID,
                   HealthGauge& gauge);

// False for an empty map; otherwise whether every condition reads "ok" or
// "ignore" regardless of case.
bool allProcessNormal(const std::map<std::string, std::string>& processes);

// "<base>/metrics/job/<job>/instance/<instance>": "http://" put in front of a
// base without a scheme, one trailing "/" of it dropped; a value holding "/" or
// empty in the "@base64" form (URL-safe alphabet, "=" for empty), any other
// value percent-escaped.
std::string PushURL(std::string_view base, std::string_view job, std::string_view instance);

// One PUT of `body` (text exposition) to `url`, bounded by `timeout`; a reply
// other than 2xx is an error carrying its status and the start of its body.
Status PutMetrics(const std::string& url, const std::string& body, std::chrono::milliseconds timeout);

}  // namespace ordanix::cronctl
