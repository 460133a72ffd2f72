// The REST API server: the route table on the routing layer (services/rest.h),
// the three container filters, /metrics beside the container, and the owned
// part that listens.
//
//   services::Init();                         // at process start: start time, node-check bound
//   services::ApiServerDeps deps;             // what the handlers use (see below)
//   deps.refreshTenants = [&] { cron.RefreshTask(); };
//   services::ApiServer api(std::move(deps)); // reads service.* from Cfg()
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

#include "base/component.h"
#include "base/error.h"
#include "http/http_server.h"
#include "rpcs/transport.h"
#include "services/base.h"
#include "services/rest.h"
#include "services/status_page.h"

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

// Everything the server and its handlers use, built by the program from the
// parts it owns; tests hand in doubles. Every member may stay as it is.
struct ApiServerDeps : ResourceDeps {
  // GET /metrics (services::MetricsHandler over the program's registry); empty:
  // 200 with an empty text exposition.
  http::HttpHandler metrics;
  // The status page: its live sources and where it reads its counts.
  status::PageOptions statusPage;
};

// Registers the REST services of the API on `container` (the route table), their
// handlers acting through `resource` (whose node checks need its `rpc`).
void RegisterTo(rest::Container& container, std::shared_ptr<const BaseResource> resource);
// The second service, root "/refresh".
rest::WebService refreshService(std::shared_ptr<const BaseResource> resource);
// Adds the CORS filter, the OPTIONS filter and encodingFilter, in that order.
void AddFilters(rest::Container& container);
// Logs the request and gzips whatever the rest of the chain answers.
void encodingFilter(rest::Request& req, rest::Response& res, rest::FilterChain& chain);

// The server options taken from service.* (read and write time-outs, address).
http::HttpServerOptions ApiServerOptions();

class ApiServer : public Component {
 public:
  // On the options of service.*.
  explicit ApiServer(ApiServerDeps deps = {});
  // Tests: the server on other options (e.g. port 0).
  explicit ApiServer(http::HttpServerOptions options, ApiServerDeps deps = {});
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
  ApiServerDeps deps_;
  std::unique_ptr<rest::Container> container_;
  std::unique_ptr<http::HttpServer> server_;
};

}  // namespace ordanix::services
