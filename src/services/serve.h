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
// Each request runs on a task of its own, up to ApiMaxInFlight() at once (503
// beyond), so a full-range node check or a unit job that never reports holds
// only its own request; the routes marked quick (the uptime forms) run on the
// I/O threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/component.h"
#include "common/error.h"
#include "common/http_server.h"
#include "rpcs/transport.h"
#include "services/rest.h"

namespace ordanix::services {

// Threads that read and write connections (handlers run on tasks of their own).
inline constexpr std::size_t kApiIoThreads = 4;
// Open connections; at the bound the idlest, else the slowest still sending its
// headers, makes room.
inline constexpr std::size_t kApiMaxConnections = 1024;
// The header block must be in this long after its first byte (a read time-out
// still bounds each read): a legitimate client sends it in one go, and 10 s
// carries the largest one (kApiMaxHeaderBytes) over a 256 kbit/s link, while a
// client trickling a byte now and then holds its slot for no longer.
inline constexpr std::chrono::seconds kApiHeaderTimeout{10};
// Request bodies held at once over all connections: 32 bodies of the largest
// size; the API's own bodies are a few bytes of JSON.
inline constexpr std::size_t kApiMaxBufferedBodyBytes = 32u << 20;

// Requests in progress at once. Each may hold a thread (the stack pages it
// touches), its connection and what its handler opens (a curl or D-Bus
// connection, a database session), a body and an answer: one per 16
// descriptors of the soft limit and per 16 MiB of memory, at least 16 and at
// most 256 (far more than a console sends; it bounds the threads too).
std::size_t ApiMaxInFlight();
// Request line and header fields together: a base64 kubeconfig arrives in a query.
inline constexpr std::size_t kApiMaxHeaderBytes = 256 * 1024;

// Module set-up at process start: the API's start time and its node-check bound
// (printed on standard output when service.max_routine_num is not 0).
void Init();

// Seconds since the start time taken by Init (or by first use), with fraction.
double UptimeSeconds();

// /metrics answers gzip-compressed when the scraper's Accept-Encoding takes gzip.
bool AcceptsGzip(const std::vector<std::string>& acceptEncoding);

// Seams filled by other modules; set before the server starts.
// The cron controller's tenant refresh; until set, the refresh answers success and does nothing.
void SetTenantRefresher(std::function<void()> refresh);
// The /metrics handler (the default registry's exposition); until set, /metrics
// answers 200 with an empty text exposition.
void SetMetricsHandler(http::HttpHandler handler);

// Registers the REST services of the API on `container` (the route table).
void RegisterTo(rest::Container& container, const rpcs::Clients& rpc);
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
  // `rpc` carries the node checks (null: clients of the server's own, made at
  // Start from the configuration); it must outlive the server.
  explicit ApiServer(std::shared_ptr<const rpcs::Clients> rpc = nullptr);
  // Tests: the server on other options (e.g. port 0).
  explicit ApiServer(http::HttpServerOptions options, std::shared_ptr<const rpcs::Clients> rpc = nullptr);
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
  std::shared_ptr<const rpcs::Clients> rpc_;  // before the container whose routes use it
  std::unique_ptr<rest::Container> container_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace ordanix::services
