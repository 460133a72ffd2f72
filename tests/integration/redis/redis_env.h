// Shared set-up of the Redis integration tests: the configuration a test's
// servers need, published as the current record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/redis_server.h"

namespace ordanix::redis::test {

// A `redis` section pointing at one server, no password, short bounds.
config::Config NodeConfig(const testing::RedisServer& s, bool tls = false);
// A `redis` section pointing at a cluster.
config::Config ClusterConfig(const testing::RedisCluster& c, bool tls = false);

// How often the server ran `cmd` (lower case), from INFO commandstats.
int64_t CommandCalls(const testing::RedisServer& s, const std::string& cmd, const std::string& auth = {});

}  // namespace ordanix::redis::test
