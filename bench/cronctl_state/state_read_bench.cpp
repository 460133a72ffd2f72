// A rule's stored state read member by member (ReadIndexedRuleState, which keeps
// the good members of a faulty text) beside the all-or-nothing read of the same
// text, for a rule of one client and of eight. Every state job reads the stored
// state of each of its rules, so this is paid per rule and period.
//
//   bench_cronctl_state_read --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/json.h"
#include "cronctl/rule_state.h"

namespace {

std::string StoredState(int clients) {
  ordanix::cronctl::IndexedRuleState st;
  for (int i = 0; i < clients; ++i) {
    auto& s = st["6f1c2a90-3b7d-4e8f-9a1b-00000000000" + std::to_string(i)];
    s.BizType = "backup_rule";
    s.RcTime = 1700000000 + i;
    s.TaskUuid = "0b8e7c62-1d4f-4a3e-8f2b-5c6d7e8f9a0b";
    s.NextPlan = ordanix::rpcs::NextPlanResp{1700003600, "daily"};
    s.MountPath = "/mnt/backup";
    s.Status = "RUNNING";
    s.WkUuid = "6f1c2a90-3b7d-4e8f-9a1b-000000000000";
    s.UpdateTime = 1700000100;
  }
  return ordanix::json::Write(st);
}

// Nanoseconds per read of `text` by `read`, over `n` reads.
template <class F>
double PerRead(const std::string& text, int64_t n, F&& read) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) read(text);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
}

// The piecewise read, with "vs_whole" = its time per read over the whole read's,
// both measured in this run on the same text.
void BM_Piecewise(benchmark::State& state) {
  const std::string text = StoredState(static_cast<int>(state.range(0)));
  ordanix::cronctl::IndexedRuleState out;
  auto piecewise = [&](const std::string& t) {
    auto ok = ordanix::cronctl::ReadIndexedRuleState(t, out);
    benchmark::DoNotOptimize(ok);
  };
  auto whole = [](const std::string& t) {
    auto r = ordanix::json::Read<ordanix::cronctl::IndexedRuleState>(t);
    benchmark::DoNotOptimize(r);
  };
  for (auto _ : state) piecewise(text);
  const int64_t n = std::max<int64_t>(state.iterations(), 1000);
  state.counters["vs_whole"] = PerRead(text, n, piecewise) / PerRead(text, n, whole);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same with a faulty member in every entry: the piecewise fallback.
void BM_PiecewiseFaulty(benchmark::State& state) {
  std::string text = StoredState(static_cast<int>(state.range(0)));
  for (size_t p = 0; (p = text.find("\"rc_time\":", p)) != std::string::npos; p += 10) text.replace(p + 10, 0, "\"x\",\"_\":");
  ordanix::cronctl::IndexedRuleState out;
  for (auto _ : state) {
    auto ok = ordanix::cronctl::ReadIndexedRuleState(text, out);
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_Piecewise)->Arg(1)->Arg(8);
BENCHMARK(BM_PiecewiseFaulty)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
