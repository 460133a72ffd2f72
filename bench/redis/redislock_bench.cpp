// Acquire+release pairs of RedisLock on distinct keys from N threads for a fixed
// time against one server; prints "pairs_per_second <x>".
//   redislock_bench <port> <threads> <seconds> [hold]
//     hold: the release the PHP jobs make, which leaves the key to lapse 3 s on
//     (one request as well, by the hold script)
//   redislock_bench <port> --load      SCRIPT LOADs both scripts, prints their hashes
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "config/config.h"
#include "redis/redis.h"
#include "redis/redislock.h"

using namespace ordanix;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: redislock_bench <port> <threads> <seconds> | <port> --load\n");
    return 2;
  }
  config::Config c;
  c.Redis.Type = "node";
  c.Redis.Host = "127.0.0.1";
  c.Redis.Port = std::atoi(argv[1]);
  c.Redis.User = "";
  c.Redis.Password = "";
  config::Publish(c);
  auto store = redis::New();
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  auto& rdb = *(*store)->Rdb;
  if (std::strcmp(argv[2], "--load") == 0) {
    auto a = rdb.Do({"SCRIPT", "LOAD", redis::AcquireScript().Src()});
    auto r = rdb.Do({"SCRIPT", "LOAD", redis::ReleaseScript().Src()});
    if (!a || !r) return 1;
    std::printf("%s %s\n", a->str.c_str(), r->str.c_str());
    return 0;
  }
  const int threads = std::atoi(argv[2]);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const bool hold = argc > 4 && std::strcmp(argv[4], "hold") == 0;

  std::atomic<bool> stop{false};
  std::atomic<long long> pairs{0}, failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      long long n = 0, bad = 0;
      const std::string prefix = "bench:" + std::to_string(t) + ":";
      for (long long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        auto lock = redis::NewRedisLock(*store, prefix + std::to_string(i));
        lock.SetExpire(8);
        auto got = lock.Acquire();
        auto rel = hold ? lock.ReleaseAfterCtx(Ctx::Background(), std::chrono::milliseconds(3000)) : lock.Release();
        if (got && *got && rel && *rel)
          ++n;
        else
          ++bad;
      }
      pairs += n;
      failures += bad;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("pairs_per_second %.1f failures %lld\n", pairs.load() / took, failures.load());
  return failures.load() == 0 ? 0 : 1;
}
