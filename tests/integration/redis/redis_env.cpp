/*
 * Fills in the Redis configuration for a running test server or cluster, and reads from a server
 * how often it ran a command, so that a test can compare the count before and after an action.
 */
#include "redis_env.h"

namespace ordanix::redis::test {

config::Config NodeConfig(const testing::RedisServer& s, bool tls) {
  config::Config c;
  c.Redis.Type = "node";
  c.Redis.Host = s.Host();
  c.Redis.Port = s.Port();
  c.Redis.Tls = tls;
  c.Redis.User = "";
  c.Redis.Password = "";
  c.Redis.MinIdleConns = 2;
  c.Redis.PingTimeout = 2;
  c.Redis.ReadWriteTimeout = 2;
  return c;
}

config::Config ClusterConfig(const testing::RedisCluster& cl, bool tls) {
  config::Config c;
  c.Redis.Type = "cluster";
  c.Redis.Hosts = cl.Hosts();
  c.Redis.Port = cl.Port();
  c.Redis.Tls = tls;
  c.Redis.User = "";
  c.Redis.Password = "";
  c.Redis.MinIdleConns = 1;
  c.Redis.PingTimeout = 2;
  c.Redis.ReadWriteTimeout = 2;
  return c;
}

int64_t CommandCalls(const testing::RedisServer& s, const std::string& cmd, const std::string& auth) {
  auto r = s.Cli({"INFO", "commandstats"}, auth);
  // The `:calls=` part keeps `set` from matching `setex`. In `cmdstat_set:calls=32,usec=...` stoll
  // reads 32 and stops at the comma; a command with no entry counts as 0.
  const std::string tag = "cmdstat_" + cmd + ":calls=";
  auto at = r.out.find(tag);
  return at == std::string::npos ? 0 : std::stoll(r.out.substr(at + tag.size()));
}

}  // namespace ordanix::redis::test
