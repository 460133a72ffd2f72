// Nanoseconds per update of the own metrics on the hot paths (a state job's
// count and lateness, an RPC call's count and duration by method) beside the
// same updates through prometheus-cpp's Counter and Histogram, with 1 and with
// 8 threads at once; prints each and the ratio ours / reference.
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "cronctl/own_metrics.h"

#include "rpcs/call_metrics.h"

namespace {

using namespace std::chrono_literals;
using ordanix::rpcs::ObserveRpcCall;
using ordanix::rpcs::RpcOutcome;

double NsPerOp(int threads, long each, const std::function<void()>& op) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back([&] {
      for (long i = 0; i < each; ++i) op();
    });
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  // Wall time per update of one thread: what the caller's path pays.
  return took.count() / static_cast<double>(each);
}

}  // namespace

int main() {
  auto registry = std::make_shared<prometheus::Registry>();
  auto& counters = prometheus::BuildCounter().Name("ref_total").Help("ref").Register(*registry);
  auto& histograms = prometheus::BuildHistogram().Name("ref_seconds").Help("ref").Register(*registry);
  const prometheus::Histogram::BucketBoundaries bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1.0,   2.5,  5.0,   10.0, 30.0};

  struct Row {
    const char* name;
    std::function<void()> ours;
    std::function<void()> reference;
  };
  std::vector<Row> rows = {
      {"state job count", [] { ordanix::cronctl::CountStateJob(ordanix::cronctl::StateJobOutcome::kRan); },
       [c = &counters.Add({{"outcome", "ran"}})] { c->Increment(); }},
      {"state job lateness", [] { ordanix::cronctl::ObserveStateJobLateness(3ms); },
       [h = &histograms.Add({}, bounds)] { h->Observe(0.003); }},
      // The reference looks its child up by label as ours does (Family::Add on a known label set).
      {"rpc call by method",
       [] { ObserveRpcCall("IA.RPC_NODE_STATUS", RpcOutcome::kOk, 2ms); },
       [&] {
         histograms.Add({{"method", "IA.RPC_NODE_STATUS"}}, bounds).Observe(0.002);
         counters.Add({{"method", "IA.RPC_NODE_STATUS"}, {"outcome", "ok"}}).Increment();
       }},
  };
  const long each = 2'000'000;
  std::printf("%-22s %8s %12s %12s %8s\n", "update", "threads", "ours ns", "ref ns", "ratio");
  for (int threads : {1, 8}) {
    for (const auto& r : rows) {
      const long n = threads == 1 ? each : each / 4;
      (void)NsPerOp(threads, n / 10, r.ours);  // warm up
      const double ours = NsPerOp(threads, n, r.ours);
      const double ref = NsPerOp(threads, n, r.reference);
      std::printf("%-22s %8d %12.1f %12.1f %8.2f\n", r.name, threads, ours, ref, ours / ref);
    }
  }
  return 0;
}
