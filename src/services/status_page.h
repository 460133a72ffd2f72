// GET /status: one self-contained HTML page for the operator (no outside assets,
// no script, charts as inline SVG): the tenants running, PHP runs and state jobs
// of the last hour by outcome, the start lateness of state jobs, the lock back
// end and its health, database and Redis reachability, the nodes of each tenant
// with their last check, and the last errors logged, identical ones grouped.
// GET /status?refresh=N reloads the page every N seconds (5 to 3600).
//
//   auto page = std::make_shared<status::StatusPage>();
//   (void)page->Start();                        // the per-minute sampler
//   server.Handle("GET", "/status", status::Handler(page));
//
// Counts come from the daemon's own metrics (telemetry/own_metrics.h) and the
// registry's built families (both handed in through PageOptions), sampled once a minute into a ring of an hour; the
// exporter's collectors are never called, so the page costs no fetch of nginx,
// php-fpm or the database.
// Reachability checks are bounded and cached for a few seconds, so reloading
// the page does not hammer the servers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http_server.h"
#include "telemetry/metrics_registry.h"

namespace ordanix::services::status {

// The families the page reads; the label that splits each into its rows.
inline constexpr std::string_view kPhpRunsFamily = "ordanix_php_runs_total";
inline constexpr std::string_view kStateJobsFamily = "ordanix_state_jobs_total";
inline constexpr std::string_view kLatenessFamily = "ordanix_state_job_start_lateness_seconds";
inline constexpr std::string_view kLockFamily = "ordanix_lock_acquisitions_total";
inline constexpr std::string_view kTenantsFamily = "ordanix_tenants_running";
inline constexpr std::string_view kOutcomeLabel = "outcome";
inline constexpr std::string_view kBackendLabel = "backend";

// HTML text and attribute escaping: & < > " ' become entities. Bytes that are
// not valid UTF-8 become U+FFFD so the document stays well-formed.
std::string Escape(std::string_view text);

// One entry of the ring of recent errors.
struct LoggedError {
  std::chrono::system_clock::time_point at;
  std::string level;    // "error", "dpanic", "panic", "fatal"
  std::string message;
  std::string fields;   // "key=value key=value"
  std::vector<std::pair<std::string, std::string>> pairs;  // the same fields, one pair each
};

// The last errors the daemon's logger wrote (a tap in the logger fills it from
// process start), newest last. Large enough that a burst of one error does not
// push every other one out: the page shows them grouped.
std::vector<LoggedError> RecentErrors();
inline constexpr std::size_t kErrorRing = 200;

// Identical errors (level, message and target) of the ring, newest last first.
struct ErrorGroup {
  std::string level;
  std::string message;
  std::string target;   // what the error is about: the identifying fields, "" when none
  std::string tenant;   // "name (cc_uuid)" when a field names a known tenant
  std::string subject;  // "name (obj_uuid)" of the resource or node a field names
  std::size_t count = 0;
  std::chrono::system_clock::time_point first, last;
  std::string fields;   // of the newest
};

struct TenantView {
  std::string name;
  std::string ccUuid;
};

// One reachability check: what was checked and how it went.
struct CheckView {
  std::string target;  // e.g. "postgres 127.0.0.1:5432"
  bool ok = false;
  std::string detail;  // the error text, or what answered
};

struct LockView {
  std::string backend;  // "none (standalone)", "redis", "redlock", or the configured type
  std::vector<CheckView> servers;
  bool healthy = false;  // every server (redis) or a quorum of them (redlock) answers
};

// The last check of one node (cronctl's node board).
struct NodeView {
  std::string ccUuid;
  std::string objUuid;
  std::string name;
  std::string address;
  bool online = false;
  std::chrono::system_clock::time_point at{};
  std::string lastError;
  std::chrono::system_clock::time_point lastErrorAt{};  // zero: never failed
};

// Groups `errors` (oldest first, as RecentErrors gives them); tenants and nodes
// name the tenants and resources the fields' values mention.
std::vector<ErrorGroup> GroupErrors(const std::vector<LoggedError>& errors, const std::vector<TenantView>& tenants,
                                    const std::vector<NodeView>& nodes);

// Where the page's live values come from, handed in by whoever builds the
// page. Each member may be empty: the defaults read the configuration (see the
// .cpp), and the errors are those the logger's tap recorded (RecentErrors).
struct Sources {
  std::function<std::optional<std::vector<TenantView>>()> tenants;  // nullopt: cron controller not running
  std::function<CheckView(const Ctx&)> database;
  std::function<std::vector<CheckView>(const Ctx&)> redis;
  std::function<LockView(const Ctx&)> lock;
  std::function<std::optional<std::vector<NodeView>>()> nodes;  // nullopt: no state jobs in this process
  std::function<std::vector<LoggedError>()> errors;             // oldest first
};

struct PageOptions {
  // Where the counts are read: the families built on `registry` (its collectors
  // are never called) and what `own` collects (the daemon's own metrics). Null:
  // nothing from there.
  telemetry::Registry* registry = nullptr;
  std::shared_ptr<const prometheus::Collectable> own = nullptr;
  std::chrono::milliseconds sampleEvery{60000};
  std::chrono::milliseconds checksCachedFor{5000};
  std::chrono::milliseconds checkTimeout{1000};
  Sources sources = {};
};

class StatusPage : public Component {
 public:
  explicit StatusPage(PageOptions options = {});
  ~StatusPage() override;
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  // Takes the first sample and starts the sampler thread.
  Status Start() override;
  void Stop() override;

  // Takes one sample now (the sampler calls it every sampleEvery).
  void SampleNow();
  // The whole document; refreshSeconds > 0 adds a meta refresh.
  std::string Render(int refreshSeconds = 0);
  void Serve(const http::HttpRequest& req, http::HttpResponse& res);

  // One sample: cumulative values by series key.
  struct Sample {
    std::chrono::system_clock::time_point at;
    std::map<std::string, double> values;
  };

 private:
  Sample read() const;
  struct Checks {
    Clock::time_point at{};
    bool valid = false;
    CheckView database;
    std::vector<CheckView> redis;
    LockView lock;
  };
  Checks checks();
  const Sources& sources() const;

  PageOptions options_;
  mutable std::mutex mu_;  // guards ring_
  std::deque<Sample> ring_;
  std::mutex checksMu_;  // one round of checks at a time; later callers take its result
  Checks checks_;
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  std::jthread sampler_;
};

// The page's reload period for the text of ?refresh=: 0 (none) unless a decimal
// number; then within kMinRefresh..kMaxRefresh seconds.
inline constexpr int kMinRefresh = 5;
inline constexpr int kMaxRefresh = 3600;
int RefreshSeconds(std::string_view text);

// The handler for GET /status over `page`.
http::HttpHandler Handler(std::shared_ptr<StatusPage> page);

}  // namespace ordanix::services::status
