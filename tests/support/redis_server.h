// Redis servers for tests: one redis-server (plain or TLS with a certificate made
// on the spot), a cluster of masters, or several independent servers. Each runs
// on loopback on a free port with its own temporary directory, and is stopped
// when its object goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix::testing {

// Empty when redis-server and redis-cli are there, else why not.
std::string RedisMissing();
bool InCi();

// Skips the test when the Redis programs are missing, fails it under CI=true.
#define ORDANIX_REQUIRE_REDIS()                                              \
  do {                                                                       \
    if (auto why_ = ::ordanix::testing::RedisMissing(); !why_.empty()) {     \
      if (::ordanix::testing::InCi()) FAIL() << why_;                         \
      GTEST_SKIP() << why_;                                                  \
    }                                                                        \
  } while (0)

struct RedisServerOptions {
  bool tls = false;      // TLS only (no plain port), self-signed certificate, clients not asked for one
  bool cluster = false;  // cluster-enabled, for RedisCluster
  std::string host = "127.0.0.1";  // any loopback address
  int port = 0;          // 0: a free one
  std::vector<std::string> extraArgs;  // e.g. {"--requirepass", "pw"}
  // With tls: where cert.pem and key.pem are; empty: a certificate of its own.
  // Cluster nodes share one, since they check each other's against it.
  std::string certDir;
};

// Makes a self-signed cert.pem and key.pem in `dir`; empty, or why it failed.
std::string MakeCertificate(const std::string& dir);

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions opt = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Ok() const { return child_ != nullptr; }
  const std::string& Problem() const { return problem_; }
  int Port() const { return port_; }
  const std::string& Host() const { return opt_.host; }
  std::string Addr() const { return opt_.host + ":" + std::to_string(port_); }

  // Stops the server (SIGTERM, then SIGKILL) and starts it again on the same port.
  void Stop();
  bool Start();

  // redis-cli against this server; `auth` is given with -a when not empty.
  RunResult Cli(const std::vector<std::string>& args, const std::string& auth = {}) const;

 private:
  std::string cert(const char* file) const;
  RedisServerOptions opt_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  std::string problem_;
};

// Masters only, slots spread by redis-cli --cluster create. Node i listens on
// 127.0.0.<i+1>, all on one port, since the configuration has one port for all hosts.
class RedisCluster {
 public:
  explicit RedisCluster(int masters = 3, bool tls = false);
  int Port() const { return nodes_.empty() ? 0 : nodes_[0]->Port(); }
  std::vector<std::string> Hosts() const;
  bool Ok() const { return ok_; }
  const std::string& Problem() const { return problem_; }
  RedisServer& Node(size_t i) { return *nodes_[i]; }
  size_t Size() const { return nodes_.size(); }
  std::vector<std::string> Addrs() const;

 private:
  TempDir certs_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  bool ok_ = false;
  std::string problem_;
};

// N independent servers on 127.0.0.1 ... 127.0.0.<n>, all on one port (the quorum
// lock reaches each of its hosts at the same port).
class RedisGroup {
 public:
  explicit RedisGroup(int n);
  bool Ok() const { return ok_; }
  const std::string& Problem() const { return problem_; }
  RedisServer& Server(size_t i) { return *servers_[i]; }
  size_t Size() const { return servers_.size(); }
  int Port() const { return port_; }
  std::vector<std::string> Hosts() const;

 private:
  std::vector<std::unique_ptr<RedisServer>> servers_;
  int port_ = 0;
  bool ok_ = false;
  std::string problem_;
};

// A port free on every one of `hosts` (loopback addresses); with `bus`, port + 10000 too.
int FreePortOn(const std::vector<std::string>& hosts, bool bus);

// "127.0.0.1" ... "127.0.0.<n>".
std::vector<std::string> LoopbackHosts(int n);

}  // namespace ordanix::testing
