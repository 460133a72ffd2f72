// The Redis client holder of the daemon: one server ("node") or a cluster,
// made from the `redis` section of the configuration.
//
//   auto r = redis::New();          // validate, make, PING within redis.ping_timeout
//   r.value()->Rdb->Do({"GET", k});
//
// Commands answer a Reply; an error reply of the server comes back as an Error
// with the server's text, a nil reply as Reply::Type::Nil.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "redis/client.h"
#include "redis/cluster.h"
#include "redis/reply.h"
#include "redis/script.h"

namespace ordanix::redis {

// The node handle: the Redis command set, scripts and Close.
class ClosableNode {
 public:
  virtual ~ClosableNode() = default;
  virtual Result<Reply> Do(const Ctx& ctx, const Args& cmd) = 0;
  virtual Result<Reply> RunScript(const Ctx& ctx, const Script& script, const Args& keys, const Args& argv) = 0;
  // Closes the client; a failure to close is not reported.
  virtual void Close() = 0;

  Result<Reply> Do(const Args& cmd) { return Do(Ctx::Background(), cmd); }
};

// A single server.
class clientBridge final : public ClosableNode {
 public:
  explicit clientBridge(ClientOptions opt) : client_(std::move(opt)) {}
  Result<Reply> Do(const Ctx& ctx, const Args& cmd) override;
  Result<Reply> RunScript(const Ctx& ctx, const Script& script, const Args& keys, const Args& argv) override;
  void Close() override { client_.Close(); }
  NodeClient& Client() { return client_; }

 private:
  NodeClient client_;
};

// A cluster.
class clusterBridge final : public ClosableNode {
 public:
  clusterBridge(std::vector<std::string> addrs, ClientOptions opt) : client_(std::move(addrs), std::move(opt)) {}
  Result<Reply> Do(const Ctx& ctx, const Args& cmd) override;
  Result<Reply> RunScript(const Ctx& ctx, const Script& script, const Args& keys, const Args& argv) override;
  void Close() override { client_.Close(); }
  ClusterClient& Client() { return client_; }
  Result<Reply> PingOne(const Ctx& ctx);

 private:
  ClusterClient client_;
};

struct Redis {
  std::shared_ptr<ClosableNode> Rdb;

  // One PING within `timeout` (0 or less: 1 second), retries included.
  Status checkConnection(std::chrono::milliseconds timeout) const;
};

// Validates the configuration, makes the client and checks that it answers
// within redis.ping_timeout seconds.
Result<std::shared_ptr<Redis>> New();

// What New does, keeping the client when only its PING failed: `ping` holds
// New's "redis connect error, addr, …" text then.
struct Connection {
  std::shared_ptr<Redis> client;
  Status ping;
};
Result<Connection> Connect();
Status confValidate();
// Makes the client; no server is contacted.
Result<std::shared_ptr<Redis>> newRedis();
// redis.hosts trimmed, each with ":" and redis.port, duplicates dropped.
std::vector<std::string> buildClusterAddrs();

// The pool and connection settings of the `redis` section for one server at `addr`:
// user, password, redis.max_retries, redis.idle_conn, redis.read_write_timeout for
// reads and writes, TLS without a certificate check when redis.tls, database 0.
ClientOptions clientOptions(const config::redisConf& c, std::string addr);

}  // namespace ordanix::redis
