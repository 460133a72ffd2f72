// The RPC section of the daemon's own metrics (see call_metrics.h).
#include "rpcs/call_metrics.h"

#include <array>
#include <string>

#include "telemetry/own_metrics.h"

namespace ordanix::rpcs {
namespace {

using namespace telemetry::own;

constexpr std::array kRpcOutcomes{RpcOutcome::kOk, RpcOutcome::kError, RpcOutcome::kTimeout};

struct RpcMethod {
  std::array<Relaxed, kRpcOutcomes.size()> calls{};
  ShortHistogram duration{kShortBounds};
};

struct RpcCalls final : telemetry::OwnSection {
  void Collect(std::vector<prometheus::MetricFamily>& out) const override {
    using prometheus::MetricType;
    auto rpcCalls = Family("ordanix_rpc_calls_total", "RPC calls by method and outcome.", MetricType::Counter);
    auto rpcDuration =
        Family("ordanix_rpc_call_duration_seconds", "Duration of the RPC calls by method.", MetricType::Histogram);
    methods.ForEach([&](const std::string& method, const RpcMethod& m) {
      for (std::size_t i = 0; i < kRpcOutcomes.size(); ++i) {
        CounterSample(rpcCalls, {{"method", method}, {"outcome", std::string(Label(kRpcOutcomes[i]))}}, m.calls[i]);
      }
      m.duration.Fill(Sample(rpcDuration, {{"method", method}}));
    });
    out.push_back(std::move(rpcCalls));
    out.push_back(std::move(rpcDuration));
  }

  mutable ByLabel<RpcMethod> methods;
};

RpcCalls& section() { return telemetry::OwnSectionOf<RpcCalls, telemetry::OwnOrder::kRpcCalls>(); }

// Added at start, so that a scrape shows the family before the first call.
[[maybe_unused]] const bool kAdded = (section(), true);

}  // namespace

std::string_view Label(RpcOutcome o) {
  switch (o) {
    case RpcOutcome::kOk: return "ok";
    case RpcOutcome::kError: return "error";
    case RpcOutcome::kTimeout: return "timeout";
  }
  return "unknown";
}

void ObserveRpcCall(std::string_view method, RpcOutcome outcome, std::chrono::nanoseconds duration) {
  RpcMethod& m = section().methods.Get(method);
  m.calls[IndexOf(kRpcOutcomes, outcome)].fetch_add(1, kRelaxed);
  m.duration.Observe(duration);
}

}  // namespace ordanix::rpcs
