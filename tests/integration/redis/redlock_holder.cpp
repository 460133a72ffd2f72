// Takes a quorum lock `rounds` times and writes, for each time it held it, the
// monotonic start and end of the holding in nanoseconds, one pair per line.
//   redlock_holder <port> <name> <rounds> <out-file> <host>...
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "redis/redlock.h"

namespace {
long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace ordanix;
  if (argc < 6) {
    std::fprintf(stderr, "usage: redlock_holder <port> <name> <rounds> <out-file> <host>...\n");
    return 2;
  }
  config::Config c;
  c.Redis.Port = std::atoi(argv[1]);
  c.Redis.User = "";
  c.Redis.Password = "";
  for (int i = 5; i < argc; ++i) c.Servers.Hosts.push_back(argv[i]);
  config::Publish(c);
  const std::string name = argv[2];
  const int rounds = std::atoi(argv[3]);
  FILE* out = std::fopen(argv[4], "w");
  if (!out) return 2;

  auto rl = redis::NewRedlock();
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    redis::MutexOptions o;
    o.expiry = std::chrono::seconds(4);
    auto m = rl->NewMutex(name, o);
    if (auto st = m.Lock(); !st) {
      std::fprintf(stderr, "lock: %s\n", st.error().Text().c_str());
      ++failures;
      continue;
    }
    long long start = nowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long long end = nowNs();
    auto released = m.Unlock();
    if (!released || !*released) {
      std::fprintf(stderr, "unlock failed\n");
      ++failures;
    }
    std::fprintf(out, "%lld %lld\n", start, end);
    std::fflush(out);
  }
  std::fclose(out);
  return failures == 0 ? 0 : 3;
}
