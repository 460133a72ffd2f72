// HTTP transports of the RPC client, on libcurl event loops.
//
// Every transport: HTTP/1.1, TLS 1.2 or later without certificate or host checks
// (key exchange as http::KeyExchangeGroups() says),
// 2 s for the TLS handshake, 5 s for sending the request (its first byte to its
// last), 5 s for the response headers (from the end of the request to the empty
// line that ends them), no proxy whatever the environment says, TCP keep-alive,
// no limit on reading a body once its headers are in, and a cap on its size.
// They differ in the dial bound and in whether connections are kept.
//
// Asynchronous calls run on a few loop threads (RpcLoops), each owning one curl
// multi handle that drives many transfers at once on its own epoll set; a call is
// queued to a loop and completed by a callback there. Plain-http calls to a
// numeric address the loop runs itself on the same epoll set, without curl
// (http_wire.h), under the same bounds and with its own kept connections. A
// blocking call runs the same loop code on the caller's thread, on a multi handle
// of that thread's own (with its own kept connections), so that waiting costs no
// hop between threads:
//
//   transport.PostAsync(url, body, [](Result<std::string> reply) { ... });
//
// A callback runs on a loop thread: it must not block (a blocking Post from it is
// refused), and an asynchronous call it makes stays on the same loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/component.h"
#include "base/error.h"
#include "http/client.h"

namespace ordanix::rpcs {

inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{2000};
inline constexpr std::chrono::milliseconds kResponseHeaderTimeout{5000};
// Request bodies are small (a JSON text of a few uuids, at most some hundred KB
// for a large rule list): a peer that cannot take one in 5 s is not answering.
inline constexpr std::chrono::milliseconds kUploadTimeout{5000};
inline constexpr std::chrono::milliseconds kShortDialTimeout{3000};
inline constexpr std::chrono::milliseconds kScheduleServerDialTimeout{20000};
// A reply larger than this is refused rather than held in memory; each call
// may bound its replies lower (what its method can return, call.cpp).
inline constexpr size_t kMaxReplyBytes = 64u << 20;
// Reply bytes held by all calls at once, from their first byte until the call's
// callback (its parse) has run: a call whose reply would pass it fails, so that
// many peers answering large replies together cannot exhaust memory.
inline constexpr size_t kMaxRepliesInFlightBytes = 256u << 20;
// What the calls of the transports sharing it hold of kMaxRepliesInFlightBytes.
struct ReplyBudget {
  std::atomic<size_t> held{0};
};
// Idle connections each loop keeps for reuse (curl's default would be four per
// transfer ever added).
inline constexpr long kMaxConnectsPerLoop = 512;

using PostCallback = std::move_only_function<void(Result<std::string>)>;

// Loop threads: half the cores, at least one, at most eight.
size_t DefaultLoopThreads();

// The loop threads that run the calls of the transports using them.
class RpcLoops : public Component {
 public:
  explicit RpcLoops(size_t threads = DefaultLoopThreads());
  ~RpcLoops() override;
  RpcLoops(const RpcLoops&) = delete;
  RpcLoops& operator=(const RpcLoops&) = delete;

  Status Start() override;
  // Ends the loops; calls still running or queued fail with "RPC loop stopped".
  void Stop() override;
  size_t Threads() const { return threads_; }

  struct Transfer;
  struct Loop;
  // Runs the transfer on one of the loops (the caller's own when called from a
  // loop thread); fails it at once when the loops do not run.
  void Submit(std::unique_ptr<Transfer> t);

 private:
  // The loop for a call to `origin`: one that holds an idle connection to it
  // (the caller's own loop `from` first), else `from`, else the next in turn.
  size_t Choose(std::string_view origin, Loop* from);

  size_t threads_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The client record of the HTTP layer. Read here: dialTimeout (0:
// kShortDialTimeout), reuse, idleHandles (curl handles kept for reuse, at least
// one; more calls at once still run), callTimeout (0: the phase bounds only) and
// policy (unset: the one above). A reply's bound is given with each call.
using TransportOptions = http::ClientOptions;

// The policy of every RPC transport unless its options name another.
inline http::Policy RpcPolicy() { return http::Policy{.tls12 = true, .fastGroups = true, .http11 = true}; }

// The configured transport serves the node check, whose request waits for its
// last probe: a call there also ends once every phase bound and this much time
// for the reply body have passed.
inline constexpr std::chrono::milliseconds kConfiguredBodyAllowance{3000};

class Transport {
 public:
  // `loops` run the asynchronous calls (null: PostAsync fails them); `budget` is
  // the bound on replies in flight shared with other transports (null: one of
  // this transport's own).
  explicit Transport(TransportOptions options, RpcLoops* loops = nullptr,
                     std::shared_ptr<ReplyBudget> budget = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // POSTs `body` as text/xml and returns the reply body of a 2xx answer, running
  // the transfer on the caller's thread. Safe to call from many threads at once,
  // but not from a loop thread. A reply body above `maxReply` bytes (at most
  // kMaxReplyBytes) fails the call (kind kInvalidInput).
  Result<std::string> Post(const std::string& url, std::string_view body, size_t maxReply = kMaxReplyBytes) const;

  // The same without waiting: `done` gets the result on a loop thread (or at once
  // on the caller's thread when the call cannot start). `url` and `body` are
  // copied into a kept transfer before anything else runs.
  void PostAsync(std::string_view url, std::string_view body, PostCallback done,
                 size_t maxReply = kMaxReplyBytes) const;

  const TransportOptions& Options() const { return options_; }
  RpcLoops* Loops() const { return loops_; }

  struct Pool;

 private:
  // A transfer with a handle of this transport; null (and `done` called with the
  // reason) when no handle can be made.
  std::unique_ptr<RpcLoops::Transfer> NewTransfer(std::string_view url, PostCallback& done, size_t maxReply) const;

  TransportOptions options_;
  RpcLoops* loops_;
  std::shared_ptr<ReplyBudget> budget_;
  std::shared_ptr<Pool> pool_;  // shared with calls in flight
};

// The RPC client machinery of one process: the loops, one bound on the reply
// bytes of all its calls together, and the two node transports (the short one,
// and the configured one with `dialerTimeoutSeconds` (0 or less: 1 s) and a
// whole-call bound of the dial, handshake, upload and header bounds plus
// kConfiguredBodyAllowance; each keeps up to `maxRoutineNum` idle handles).
// The program makes one from service.dialer_timeout and service.max_routine_num
// and hands it to the parts that call nodes or schedule servers. Start starts
// the loops: an asynchronous call made before it (or after Stop) fails, while a
// blocking one runs on its caller's thread and needs none.
class Clients {
 public:
  Clients(int64_t dialerTimeoutSeconds, int64_t maxRoutineNum, size_t loopThreads = DefaultLoopThreads());
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  Status Start();
  // Ends the loops; calls still running fail with "RPC loop stopped".
  void Stop();

  const Transport& Short() const { return short_; }
  const Transport& Configured() const { return configured_; }
  // A fresh transport for one schedule-server call (20 s connect, no reuse),
  // bounded as a whole by `callTimeout` when above 0.
  std::unique_ptr<Transport> NewScheduleServerTransport(
      std::chrono::milliseconds callTimeout = std::chrono::milliseconds(0)) const;

  RpcLoops& Loops() const { return *loops_; }
  // The reply bytes held by its calls now (tests and benchmarks).
  size_t RepliesInFlightBytes() const;

 private:
  std::unique_ptr<RpcLoops> loops_;  // before the transports that use them
  std::shared_ptr<ReplyBudget> budget_;
  Transport short_;
  Transport configured_;
};

}  // namespace ordanix::rpcs
