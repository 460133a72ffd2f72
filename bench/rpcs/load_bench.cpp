// Load figures of the RPC client:
//   bench_rpcs_load body                       the POST body of NodePing (for wrk)
//   bench_rpcs_load ping PORT THREADS SECONDS  NodePing throughput from blocking callers
//   bench_rpcs_load ping-async PORT INFLIGHT SECONDS
//                                              NodePingAsync keeping INFLIGHT calls in flight
//   bench_rpcs_load hello-async N              N NodeHelloAsync submitted at once to closed ports
// The ping modes also print the process's CPU time and context switches per call.
//   bench_rpcs_load hello-closed N             N concurrent NodeHello to closed ports
//   bench_rpcs_load hello-full N               N concurrent NodeHello to a full backlog
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <condition_variable>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "rpcs/helper.h"
#include "rpcs/rpc_client.h"
#include "rpcs/transport.h"
#include "rpcs/xmlrpc.h"
#include "support/rpc_listeners.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ordanix;

// The client machinery of the program, as the daemon makes it from its settings.
const rpcs::Clients& Rpc() {
  // Built once, on the first call, by the thread-safe initialisation of a static local, so callers
  // on many threads share one client. It reads the published configuration at that moment, so
  // config::Publish has to come first. The object is never deleted: its destructor does not run at
  // exit. A failed Start is only printed, and the client is returned all the same.
  static const auto* clients = [] {
    auto cfg = config::Cfg();
    auto* c = new rpcs::Clients(cfg->Service.DialerTimeout, cfg->Service.MaxRoutineNum);
    if (auto st = c->Start(); !st) std::fprintf(stderr, "rpc loops: %s\n", st.error().Text().c_str());
    return c;
  }();
  return *clients;
}

// Running totals for the whole process; only the difference between two snapshots means anything.
struct Usage {
  double cpuSeconds;
  long switches;
};

// RUSAGE_SELF sums over all threads, so the figure holds the callers and the client's loops
// together. User and system time are added, as are voluntary and forced switches; 2 s and 500000
// us become 2.5.
Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// Divides the growth between two snapshots by the calls made: 2.0 CPU seconds over 100,000 calls
// print as 20.0 us. Zero calls count as one, which avoids a division by zero. The line is left
// open for the caller to end.
void PrintPerCall(const Usage& a, const Usage& b, int64_t calls) {
  const double n = static_cast<double>(std::max<int64_t>(calls, 1));
  std::printf(" cpu_us_per_call %.1f switches_per_call %.3f", (b.cpuSeconds - a.cpuSeconds) * 1e6 / n,
              static_cast<double>(b.switches - a.switches) / n);
}

// The kernel keeps one directory per thread under /proc/self/task; "." and ".." are skipped. Gives
// -1 if the directory cannot be opened.
int CountThreads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  closedir(d);
  return n;
}

// Raises the soft limit to the hard one, which needs no privilege, because many calls at once can
// need more sockets than the usual soft limit allows. A refusal is ignored and the run goes on
// with the old limit.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int PingAsync(int port, int inflight, int seconds) {
  std::atomic<int64_t> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  // Counts chains, not calls: it starts at the full number and drops by one when a chain sees stop
  // and starts no further call.
  std::atomic<int> outstanding{inflight};
  std::mutex lock;
  std::condition_variable cv;
  // Each finished call starts the next one from its callback (on the same loop).
  struct Chain {
    std::atomic<int64_t>* ok;
    std::atomic<int64_t>* failed;
    std::atomic<bool>* stop;
    std::atomic<int>* outstanding;
    std::mutex* lock;
    std::condition_variable* cv;
    int port;
    void Next() {
      // The callback takes its own copy of the chain, since the object Next was called on may be a
      // temporary that is gone by the time the reply comes. The copy holds pointers, so all chains
      // add to the same counters.
      rpcs::NodePingAsync(Rpc(), "http", "127.0.0.1", port, "", [c = *this](Result<rpcs::PingRes> r) mutable {
        (r && r->Code == 0 ? *c.ok : *c.failed).fetch_add(1, std::memory_order_relaxed);
        // Checked after the result is counted, so a chain's last call is counted too. While stop
        // is unset the chain carries on and outstanding stays as it is.
        if (!c.stop->load(std::memory_order_relaxed)) return c.Next();
        if (c.outstanding->fetch_sub(1) == 1) {
          std::lock_guard g(*c.lock);
          c.cv->notify_all();
        }
      });
    }
  };
  // Warm the loops and their connections first.
  const auto warm = rpcs::NodePing(Rpc(), "http", "127.0.0.1", port, "");
  // A failed warm-up does not end the run; later failures show in the failed count and the exit
  // code.
  if (!warm) std::fprintf(stderr, "warm-up: %s\n", warm.error().Text().c_str());
  const Usage u0 = Now();
  const auto start = Clock::now();
  for (int i = 0; i < inflight; ++i) Chain{&ok, &failed, &stop, &outstanding, &lock, &cv, port}.Next();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before stop is set, so calls that finish while the chains drain stay out of the rate.
  // Failed calls are part of it, whereas Ping's rate has successes only.
  const int64_t done = ok.load() + failed.load();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage u1 = Now();
  stop = true;
  {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return outstanding.load() == 0; });
  }
  // The failed count is read again here, so it also includes failures from the draining.
  std::printf("ping_async_calls_per_sec %.0f failed %lld", static_cast<double>(done) / secs,
              static_cast<long long>(failed.load()));
  PrintPerCall(u0, u1, done);
  std::printf("\n");
  return failed.load() == 0 ? 0 : 1;
}

int HelloAsync(int n) {
  RaiseDescriptorLimit();
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) ports.push_back(testsupport::ClosedLoopbackPort());
  (void)Rpc();  // the loops are part of the process before the figure
  const int threadsBefore = CountThreads();
  // Sized in advance so that each callback writes only its own element, with no lock and no
  // reallocation.
  std::vector<double> each(static_cast<size_t>(n));
  std::atomic<int> answered{0};
  std::atomic<int> maxThreads{0};
  std::mutex lock;
  std::condition_variable cv;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    rpcs::NodeHelloAsync(Rpc(), "http", "127.0.0.1", ports[static_cast<size_t>(i)], "", true,
                         [&, i](Result<int64_t>) {
                           // Timed from the common start, so a call's figure includes its wait for
                           // submission and for a loop. The time is stored before answered is
                           // raised, so whoever reads n there also sees every time. The result
                           // itself is ignored: a refused call counts as answered.
                           each[static_cast<size_t>(i)] =
                               std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                           if (answered.fetch_add(1) + 1 == n) {
                             std::lock_guard g(lock);
                             cv.notify_all();
                           }
                         });
  }
  // One sample, taken right after the last submission; compared with threadsBefore it shows
  // whether the calls in flight brought threads of their own.
  maxThreads = CountThreads();
  {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return answered.load() == n; });
  }
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::sort(each.begin(), each.end());
  // The median is the upper middle element: with 4 calls it is index 2, the third fastest.
  std::printf("hello_async_closed calls %d total_ms %.1f median_ms %.1f max_ms %.1f answered %d "
              "threads_before %d threads_during %d loop_threads %zu\n",
              n, total, each[each.size() / 2], each.back(), answered.load(), threadsBefore, maxThreads.load(),
              Rpc().Loops().Threads());
  return 0;
}

// Each thread has one call in flight at a time, so the thread count is also the concurrency.
int Ping(int port, int threads, int seconds) {
  std::atomic<int64_t> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = rpcs::NodePing(Rpc(), "http", "127.0.0.1", port, "");
        (r && r->Code == 0 ? ok : failed).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const Usage u0 = Now();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // The clock is read after the joins, because calls under way when stop is set still finish and
  // are counted.
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage u1 = Now();
  std::printf("ping_calls_per_sec %.0f failed %lld", static_cast<double>(ok.load()) / secs,
              static_cast<long long>(failed.load()));
  // The cost is spread over failed calls as well, since they use CPU time too.
  PrintPerCall(u0, u1, ok.load() + failed.load());
  std::printf("\n");
  return failed.load() == 0 ? 0 : 1;
}

int Hello(int n, bool full) {
  std::vector<int> ports;
  // Declared at function level so that it outlives the joins; the full-backlog calls all go to its
  // one port.
  testsupport::FullBacklogListener backlog;
  if (full) {
    if (!backlog.ok()) return 2;
    ports.assign(static_cast<size_t>(n), backlog.Port());
  } else {
    for (int i = 0; i < n; ++i) ports.push_back(testsupport::ClosedLoopbackPort());
  }
  std::vector<double> each(static_cast<size_t>(n));
  std::atomic<int> answered{0};
  // One place for each caller and one for this thread: with 100 calls it waits for 101, so no call
  // starts before every thread exists.
  std::barrier sync(n + 1);
  std::vector<std::thread> pool;
  for (int i = 0; i < n; ++i) {
    pool.emplace_back([&, i] {
      sync.arrive_and_wait();
      // Each caller times only its own call, from after its release; delays in starting the
      // threads show in total_ms alone.
      const auto s = Clock::now();
      auto r = rpcs::NodeHello(Rpc(), "http", "127.0.0.1", ports[static_cast<size_t>(i)], "", false);
      each[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      // Only calls that returned a result count here, unlike in HelloAsync.
      if (r) answered.fetch_add(1);
    });
  }
  // Taken before arriving at the barrier, so no call can begin ahead of it; the total may include
  // waiting for the last threads to arrive.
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
  // Has to come before the first Rpc(), which takes its timeout and routine limit from the
  // published configuration.
  config::Publish(cfg);
  (void)Rpc();
  if (mode == "body") {
    // No newline is added, so the output can be posted byte for byte.
    std::fputs(rpcs::xmlrpc::EncodeCall("node.ping", rpcs::genCommonReqStr("")).c_str(), stdout);
    return 0;
  }
  // The argument count must match exactly; anything else falls through to the usage text and exit
  // code 2.
  if (mode == "ping" && argc == 5) return Ping(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "ping-async" && argc == 5) return PingAsync(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "hello-async" && argc == 3) return HelloAsync(std::atoi(argv[2]));
  if (mode == "hello-closed" && argc == 3) return Hello(std::atoi(argv[2]), false);
  if (mode == "hello-full" && argc == 3) return Hello(std::atoi(argv[2]), true);
  std::fprintf(stderr, "usage: %s body | ping PORT THREADS SECONDS | ping-async PORT INFLIGHT SECONDS | hello-async N | "
               "hello-closed N | hello-full N\n", argv[0]);
  return 2;
}
