// Load figures of the RPC client:
//   bench_rpcs_load body                       the POST body of NodePing (for wrk)
//   bench_rpcs_load ping PORT THREADS SECONDS  NodePing throughput against 127.0.0.1:PORT
//   bench_rpcs_load hello-closed N             N concurrent NodeHello to closed ports
//   bench_rpcs_load hello-full N               N concurrent NodeHello to a full backlog
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "rpcs/helper.h"
#include "rpcs/init.h"
#include "rpcs/rpc_client.h"
#include "rpcs/xmlrpc.h"
#include "support/rpc_listeners.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ordanix;

int Ping(int port, int threads, int seconds) {
  std::atomic<int64_t> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = rpcs::NodePing("http", "127.0.0.1", port, "");
        (r && r->Code == 0 ? ok : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("ping_calls_per_sec %.0f failed %lld\n", static_cast<double>(ok.load()) / secs,
              static_cast<long long>(failed.load()));
  return failed.load() == 0 ? 0 : 1;
}

int Hello(int n, bool full) {
  std::vector<int> ports;
  testsupport::FullBacklogListener backlog;
  if (full) {
    if (!backlog.ok()) return 2;
    ports.assign(static_cast<size_t>(n), backlog.Port());
  } else {
    for (int i = 0; i < n; ++i) ports.push_back(testsupport::ClosedLoopbackPort());
  }
  std::vector<double> each(static_cast<size_t>(n));
  std::atomic<int> answered{0};
  std::barrier sync(n + 1);
  std::vector<std::thread> pool;
  for (int i = 0; i < n; ++i) {
    pool.emplace_back([&, i] {
      sync.arrive_and_wait();
      const auto s = Clock::now();
      auto r = rpcs::NodeHello("http", "127.0.0.1", ports[static_cast<size_t>(i)], "", false);
      each[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      if (r) answered.fetch_add(1);
    });
  }
  const auto start = Clock::now();
  sync.arrive_and_wait();
  for (auto& t : pool) t.join();
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::sort(each.begin(), each.end());
  std::printf("hello_%s calls %d total_ms %.1f min_ms %.1f median_ms %.1f max_ms %.1f answered %d\n",
              full ? "full_backlog" : "closed", n, total, each.front(), each[each.size() / 2], each.back(),
              answered.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  config::Config cfg;
  config::Publish(cfg);
  rpcs::Init();
  if (mode == "body") {
    std::fputs(rpcs::xmlrpc::EncodeCall("node.ping", rpcs::genCommonReqStr("")).c_str(), stdout);
    return 0;
  }
  if (mode == "ping" && argc == 5) return Ping(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "hello-closed" && argc == 3) return Hello(std::atoi(argv[2]), false);
  if (mode == "hello-full" && argc == 3) return Hello(std::atoi(argv[2]), true);
  std::fprintf(stderr, "usage: %s body | ping PORT THREADS SECONDS | hello-closed N | hello-full N\n", argv[0]);
  return 2;
}
