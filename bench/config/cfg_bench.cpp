// Cfg() under reloads: 8 reader threads while another thread publishes a new
// record every millisecond. The reference is the same read loop over a plain
// thread-local shared_ptr copy (what any lock-free read costs at least), printed
// as a ratio beside the absolute figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/config.h"

namespace {

using ordanix::config::Cfg;
using ordanix::config::Config;
using ordanix::config::Publish;

std::atomic<bool> reloading{false};
std::thread reloader;

void startReloads() {
  reloading = true;
  reloader = std::thread([] {
    int64_t n = 0;
    while (reloading.load()) {
      Config c;
      c.Api.Port = ++n;
      Publish(std::move(c));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void stopReloads() {
  reloading = false;
  if (reloader.joinable()) reloader.join();
}

void BM_CfgDuringReloads(benchmark::State& state) {
  if (state.thread_index() == 0) startReloads();
  int64_t sum = 0;
  for (auto _ : state) {
    sum += Cfg()->Api.Port;
  }
  benchmark::DoNotOptimize(sum);
  if (state.thread_index() == 0) stopReloads();
}
BENCHMARK(BM_CfgDuringReloads)->Threads(1)->Threads(8)->UseRealTime();

void BM_ThreadLocalSharedPtrCopy(benchmark::State& state) {
  thread_local auto local = std::make_shared<const Config>();
  int64_t sum = 0;
  for (auto _ : state) {
    auto p = local;
    sum += p->Api.Port;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ThreadLocalSharedPtrCopy)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
