// The HTTP client of the status pages, in three layers as the exporter builds it:
//
//   auto rt = std::make_shared<CurlTransport>();                 // no proxy, no certificate check
//   auto ua = std::make_shared<userAgentRoundTripper>(rt, "up-component-exporter/vdev");
//   HttpClient client(ua, std::chrono::seconds(cfg->Api.Timeout));
//   auto req = NewRequest(Ctx::Background(), "GET", url);
//   auto res = client.Do(*req);                                   // bounded by the time limit
//
// One CurlTransport is safe for concurrent use: each request takes a curl handle
// of its own from a small pool (connections to nginx are kept between scrapes).
// Only http and https are spoken, redirects included.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/http_server.h"

namespace ordanix::metric::client {

// A status page is a few hundred bytes; php-fpm's full status with many
// processes some tens of KB. A body beyond this is refused, not held.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  http::HttpHeaders headers;
  Ctx ctx;  // its deadline and stop end the request
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the headers came but the body could not be read whole (too large,
  // cut off, out of time); `body` then holds what came.
  std::optional<Error> bodyError;
};

// A GET (or other) request for `url` in `ctx`; fails for a URL curl refuses or
// a scheme other than http and https.
Result<Request> NewRequest(Ctx ctx, std::string method, std::string url);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange: an error when no answer came at all.
  virtual Result<Response> RoundTrip(const Request& req) const = 0;
};

// The client record of the HTTP layer; read here: maxBodyBytes (0: kMaxBodyBytes)
// and idleHandles (0: 16), the curl handles (with their connections) kept for reuse.
using TransportOptions = ordanix::http::ClientOptions;

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Request& req) const override;

 private:
  ordanix::http::Easy Take() const;
  void Give(ordanix::http::Easy handle) const;

  TransportOptions options_;
  mutable std::mutex mu_;  // guards idle_
  mutable std::vector<ordanix::http::Easy> idle_;
};

// Sends a copy of every request with "User-Agent" set to `agent`.
class userAgentRoundTripper : public RoundTripper {
 public:
  userAgentRoundTripper(std::shared_ptr<const RoundTripper> rt, std::string agent)
      : rt_(std::move(rt)), agent_(std::move(agent)) {}
  // The request given is not changed; a failure is "round trip failed: <cause>".
  Result<Response> RoundTrip(const Request& req) const override;

 private:
  std::shared_ptr<const RoundTripper> rt_;
  std::string agent_;
};

// A transport with a time limit per request (the headers and the whole body).
class HttpClient {
 public:
  HttpClient(std::shared_ptr<const RoundTripper> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  Result<Response> Do(const Request& req) const;
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<const RoundTripper> transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ordanix::metric::client
