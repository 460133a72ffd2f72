// A small HTTP/1.1 server for the daemon's endpoints (profiling, REST API, metrics).
//
// Connections are read and written asynchronously on the I/O threads; only a
// complete request reaches a handler, on a task of its own (an elastic executor:
// threads started on demand and reused), so a slow or silent client never holds
// a thread and a handler may block (a 30 s CPU profile) without holding up the
// others. A request that `runInline` picks is handled on its I/O thread instead,
// saving the two thread hand-offs: only for handlers that never block.
//
// Bounds, all in HttpServerOptions: an idle wait for each request, a read
// time-out per read, a bound on receiving the header block, a deadline for the
// whole request (headers and body, from its first byte), a write deadline from
// the end of the request to the last byte of the answer (the handler's time
// included: its Ctx carries that deadline, the server's stop and the client's
// going away), sizes of the header block and of the body, the body bytes
// buffered across all connections, the requests in progress (503 beyond) and
// the open connections. At that bound a new connection closes the one idle
// longest (no request in progress: silent since accepted, or between keep-alive
// requests), else the one longest in its headers; when there is none the new
// one gets a 503 and is closed. Idle squatters and slow senders thus cannot
// lock clients out, and the descriptors held stay bounded.
//
// A handler about to do something that must not happen unanswered (stop a
// unit, kill a process) calls req.Claim() right before acting: false means the
// client is gone or its deadline passed, and the handler acts not at all.
//
//   HttpServer server(HttpServerOptions{.host = "127.0.0.1", .port = 0, .maxInFlight = 4});
//   server.Handle("GET", "/hello", [](const HttpRequest& req, HttpResponse& res) {
//     res.SetContent("hello " + req.Param("name") + "\n", "text/plain");
//   });
//   if (auto ok = server.Start(); !ok) return ok;   // "listen tcp ...: bind: ..."
//   int port = server.Port();
//   ...
//   server.Stop();   // closes the listener and every connection, joins all threads
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/component.h"
#include "base/context.h"
#include "base/error.h"

namespace ordanix::http {

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The life of one request while its handler runs: whether the client still
// waits for the answer. Shared by the connection and the handler's task.
class RequestLife {
 public:
  // True when the client still waits and `ctx` has not ended; from then on the
  // request counts as acted on while its client waited. False for good once the
  // client left or was cut off.
  bool Claim(const Ctx& ctx);
  // The server's: the client went away or its deadline cut it off. Ends the
  // request's stop token.
  void Abandon();
  std::stop_token Token() const { return cancel_.get_token(); }
  void Cancel() { cancel_.request_stop(); }

 private:
  enum : int { kPending, kClaimed, kAbandoned };
  std::atomic<int> state_{kPending};
  std::stop_source cancel_;
};

struct HttpRequest {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as sent, e.g. "/a%20b?x=1"
  std::string path;      // the target's path, percent-decoded
  std::string rawPath;   // the target's path as sent
  std::string rawQuery;  // the text after '?', as sent ("" when none)
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs in order
  HttpHeaders headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  int version = 11;        // 10 or 11
  Ctx ctx;                 // the write deadline; stopped by the server's stop or the client leaving
  std::shared_ptr<RequestLife> life;  // set for requests run on a task of their own

  // See RequestLife::Claim; requests without a life (inline ones) only check ctx.
  bool Claim() const { return life ? life->Claim(ctx) : !ctx.Done(); }

  bool HasParam(std::string_view name) const;
  // The first value of `name`, or "".
  std::string Param(std::string_view name) const;
  std::vector<std::string> Params(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  void SetContent(std::string content, std::string contentType) {
    body = std::move(content);
    headers.Set("Content-Type", std::move(contentType));
  }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 literal or a name; "" for every address
  long long port = 0;              // 0 for an ephemeral port (see Port())
  std::size_t maxInFlight = 64;    // requests whose handler runs at once; 503 beyond
  std::size_t ioThreads = 1;
  std::size_t maxConnections = 512;
  int backlog = 4096;
  std::chrono::milliseconds idleTimeout{15000};      // wait for the first byte of each request
  std::chrono::milliseconds readTimeout{15000};      // wait for each further read of a request
  std::chrono::milliseconds headerTimeout{10000};    // the header block, from the request's first byte
  std::chrono::milliseconds requestTimeout{15000};   // the whole request, from its first byte
  std::chrono::milliseconds writeTimeout{120000};    // end of request to last byte of the answer
  std::size_t maxHeaderBytes = 64 * 1024;            // request line and header fields together
  std::size_t maxBodyBytes = 1 << 20;
  // Request bodies being received, summed over all connections (and held until
  // their handler ends); a body that does not fit gets 503.
  std::size_t maxBufferedBodyBytes = 64u << 20;
  std::string threadName = "http";  // I/O threads get it, handler threads get it with "-w"
  // Requests it answers true for (routed, before their handler) run on the I/O
  // thread: the handler must be quick and never block, or it stalls every
  // connection of that thread. Unset: every handler runs on the pool.
  std::function<bool(const HttpRequest&)> runInline;
};

// Splits "a=1&b=x%20y" into decoded pairs ('+' is a blank); a pair with a broken
// escape is left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-decoding; nullopt for a broken escape. `plusIsSpace` for query text.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

class HttpServer : public Component {
 public:
  explicit HttpServer(HttpServerOptions options);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are set before Start(). Method "" matches every method; HEAD falls
  // back to the GET route. An exact path wins over a prefix, a longer prefix over
  // a shorter one, and the catch-all takes what is left. A path that matches only
  // with another method gets 405 with Allow; anything else 404.
  void Handle(std::string method, std::string path, HttpHandler handler);
  void HandlePrefix(std::string method, std::string prefix, HttpHandler handler);
  void HandleAny(HttpHandler handler);

  // Binds, listens and starts the threads; a failed bind is an error
  // ("listen tcp <host>:<port>: bind: <reason>").
  Status Start() override;
  // Closes the listener and every connection and joins every thread; a running
  // handler is asked to end through its Ctx and waited for.
  void Stop() override;

  // The bound port once started (the ephemeral one for port 0), else 0.
  int Port() const;
  // Connections open at this moment.
  std::size_t OpenConnections() const;
  // Requests whose handler runs (or is about to) at this moment.
  std::size_t InFlight() const;
  // Request body bytes held at this moment.
  std::size_t BufferedBodyBytes() const;

  struct Impl;  // opaque: keeps the server library out of this header

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ordanix::http
