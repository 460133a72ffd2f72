// The REST API server: the route table on the routing layer (services/rest.h),
// the three container filters, /metrics beside the container, and the owned
// part that listens.
//
//   services::Init();                         // at process start: start time, node-check bound
//   services::ApiServer api;                  // reads service.* from Cfg()
//   if (auto ok = api.Start(); !ok) ...       // logged as "Service Start Failed."
//   ...
//   api.Stop();                               // closes the listener, joins every thread
//
// Requests run on the wrapper's worker pool (kApiWorkers), so a full-range node
// check holds one worker and never the others; the routes marked quick (the
// uptime forms) and the filters' own answers run on the I/O threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/component.h"
#include "common/error.h"
#include "common/http_server.h"
#include "services/rest.h"

namespace ordanix::services {

// Handlers that may run at once; a slow one (a node check, the statistics) holds one.
inline constexpr std::size_t kApiWorkers = 64;
// Threads that read and write connections (handlers run on the workers).
inline constexpr std::size_t kApiIoThreads = 4;
// Request line and header fields together: a base64 kubeconfig arrives in a query.
inline constexpr std::size_t kApiMaxHeaderBytes = 256 * 1024;

// Module set-up at process start: the API's start time and its node-check bound
// (printed on standard output when service.max_routine_num is not 0).
void Init();

// Seconds since the start time taken by Init (or by first use), with fraction.
double UptimeSeconds();

// Seams filled by other modules; set before the server starts.
// The cron controller's tenant refresh; until set, the refresh answers success and does nothing.
void SetTenantRefresher(std::function<void()> refresh);
// The /metrics handler (the default registry's exposition); until set, /metrics
// answers 200 with an empty text exposition.
void SetMetricsHandler(http::HttpHandler handler);

// Registers the REST services of the API on `container` (the route table).
void RegisterTo(rest::Container& container);
// The second service, root "/refresh".
rest::WebService refreshService();
// Adds the CORS filter, the OPTIONS filter and encodingFilter, in that order.
void AddFilters(rest::Container& container);
// Logs the request and gzips whatever the rest of the chain answers.
void encodingFilter(rest::Request& req, rest::Response& res, rest::FilterChain& chain);

// The server options taken from service.* (read and write time-outs, address).
http::HttpServerOptions ApiServerOptions();

class ApiServer : public Component {
 public:
  ApiServer();
  // Tests: the server on other options (e.g. port 0).
  explicit ApiServer(http::HttpServerOptions options);
  ~ApiServer() override;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Logs "Starting Service server " with the address and binds; a failed bind
  // is logged as "Service Start Failed." and returned.
  Status Start() override;
  void Stop() override;
  int Port() const;

 private:
  http::HttpServerOptions options_;
  std::unique_ptr<rest::Container> container_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace ordanix::services
