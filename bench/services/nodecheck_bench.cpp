// Driver of the node-check benchmark (nodecheck_bench.sh runs it beside nmap):
//   bench_nodecheck IP PORT_START PORT_END [BOUND [ROUNDS]]
// Runs the whole check ROUNDS times and prints per round its seconds, the counts
// of both lists, the most threads and the peak resident memory of the process.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "rpcs/transport.h"
#include "services/nodecheck.h"

namespace {

int CountThreads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  closedir(d);
  return n;
}

// "VmHWM" (peak resident set) of /proc/self/status, in kB.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ordanix;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IP PORT_START PORT_END [BOUND [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const int64_t bound = argc > 4 ? std::atoll(argv[4]) : services::kDefaultNodeCheckBound;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  config::Publish(config::Config{});
  rpcs::Clients rpc(1, bound);
  services::SetNodeCheckBound(bound);
  if (auto st = rpc.Start(); !st) {  // started before the first round is timed
    std::fprintf(stderr, "rpc loops: %s\n", st.error().Text().c_str());
    return 1;
  }
  for (int i = 0; i < rounds; ++i) {
    std::atomic<bool> running{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
      while (running.load()) {
        most = std::max(most.load(), CountThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto began = std::chrono::steady_clock::now();
    const auto r = services::nodeCheckCommon(rpc, std::string(argv[1]), std::string(argv[2]), std::string(argv[3]),
                                             std::string("0"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    running = false;
    sampler.join();
    std::printf("seconds %.3f code %d active %zu inactive %zu threads_max %d (sampler included) loops %zu "
                "peak_rss_mb %.1f\n",
                took.count(), r.Code, r.Active->size(), r.Inactive->size(), most.load(),
                rpc.Loops().Threads(), static_cast<double>(PeakRssKb()) / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
