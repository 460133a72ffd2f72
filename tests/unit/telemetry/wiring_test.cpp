// The modules report through the own metrics: an RPC call that finds no server
// and a lock whose back end cannot be asked show as errors under their labels.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "redis/redislock.h"
#include "rpcs/call.h"
#include "rpcs/transport.h"
#include "telemetry/metrics_registry.h"
#include "telemetry/own_metrics.h"
#include "unit/metric/exposition.h"

namespace ordanix::telemetry {
namespace {

double Sample(const std::string& key) {
  auto e = metric::testing::ParseExposition(TextExposition(MergeFamilies(OwnMetrics()->Collect())));
  return e.Get(key).value_or(0);
}

// A loopback port nothing listens on (bound, then closed).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(OwnMetricsWiring, RpcCallsAreCountedByMethodAndOutcome) {
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  rpcs::RpcLoops loops(1);  // the asynchronous call below runs on it
  ASSERT_TRUE(loops.Start());
  rpcs::Transport transport(rpcs::TransportOptions{}, &loops);
  const std::string calls = "ordanix_rpc_calls_total{method=\"own.wiring\",outcome=\"error\"}";
  const std::string count = "ordanix_rpc_call_duration_seconds_count{method=\"own.wiring\"}";
  const double was = Sample(calls);
  const double counted = Sample(count);
  auto sync = rpcs::Call(transport, "http", "127.0.0.1", port, "own.wiring", "", rpcs::ReplyKind::Text);
  ASSERT_FALSE(sync);
  EXPECT_EQ(Sample(calls), was + 1);
  EXPECT_EQ(Sample(count), counted + 1);

  std::promise<bool> done;
  rpcs::CallAsync(transport, "http", "127.0.0.1", port, "own.wiring", "", rpcs::ReplyKind::Text,
                  [&](Result<rpcs::xmlrpc::Value> r) { done.set_value(r.has_value()); });
  EXPECT_FALSE(done.get_future().get());
  EXPECT_EQ(Sample(calls), was + 2);
}

TEST(OwnMetricsWiring, ALockWithoutItsBackEndIsAnError) {
  const std::string key = "ordanix_lock_acquisitions_total{backend=\"redis\",outcome=\"error\"}";
  const double was = Sample(key);
  auto lock = redis::NewRedisLock(nullptr, "own-wiring");
  EXPECT_FALSE(lock.Acquire());
  EXPECT_EQ(Sample(key), was + 1);
}

}  // namespace
}  // namespace ordanix::telemetry
