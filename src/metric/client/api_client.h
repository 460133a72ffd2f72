// The status clients of php-fpm's and nginx's pages: one GET per scrape through
// the exporter's shared HTTP client. Failures are errors with the fixed texts:
//
//   failed to create a get request: <cause>
//   failed to get <url>: round trip failed: <cause>
//   expected 200 response, got <status>
//   failed to read the response body: <cause>
//   failed to parse response body "<body, quoted>": <cause>
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "metric/client/http_client.h"
#include "metric/client/stats.h"

namespace ordanix::metric::client {

struct ApiClient {
  std::shared_ptr<const HttpClient> httpClient;
  std::string apiEndpoint;  // the full URL of the status page
};

// The body of a 200 answer for the client's page; `ctx` ends the request early
// (the scrape's deadline, or its client gone), the client's time limit still holds.
Result<std::string> fetchBody(const ApiClient& api, const Ctx& ctx = Ctx::Background());

class FpmClient {
 public:
  explicit FpmClient(ApiClient api) : api_(std::move(api)) {}
  Result<FpmStats> GetFpmStats(const Ctx& ctx = Ctx::Background()) const;
  const std::string& Endpoint() const { return api_.apiEndpoint; }

 private:
  ApiClient api_;
};

class NginxClient {
 public:
  explicit NginxClient(ApiClient api) : api_(std::move(api)) {}
  Result<StubStats> GetStubStats(const Ctx& ctx = Ctx::Background()) const;
  const std::string& Endpoint() const { return api_.apiEndpoint; }

 private:
  ApiClient api_;
};

}  // namespace ordanix::metric::client
