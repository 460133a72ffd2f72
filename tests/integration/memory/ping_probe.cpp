// The state jobs' reachability probe (node.ping, asynchronous as the scheduler
// makes it) against `count` ports from `first`, all at once, `cycles` times.
// Prints "answered N failed M" and one failure text; exits 0 when every call
// ended.
//
//   memory_ping_probe FIRST COUNT CYCLES
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "rpcs/rpc_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FIRST COUNT CYCLES\n", argv[0]);
    return 2;
  }
  const int first = std::atoi(argv[1]), count = std::atoi(argv[2]), cycles = std::atoi(argv[3]);
  int answered = 0, failed = 0;
  std::string why;
  for (int c = 0; c < cycles; ++c) {
    std::mutex mu;  // guards left, answered, failed, why
    std::condition_variable done;
    int left = count;
    for (int i = 0; i < count; ++i) {
      ordanix::rpcs::NodePingAsync("http", "127.0.0.1", first + i, "", [&](ordanix::Result<ordanix::rpcs::PingRes> r) {
        std::lock_guard lock(mu);
        if (r) {
          ++answered;
        } else {
          ++failed;
          why = r.error().Text();
        }
        if (--left == 0) done.notify_one();
      });
    }
    std::unique_lock lock(mu);
    if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return left == 0; })) {
      std::printf("calls did not end\n");
      return 1;
    }
  }
  std::printf("answered %d failed %d\n%s\n", answered, failed, why.c_str());
  return 0;
}
