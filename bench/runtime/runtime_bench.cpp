// Runtime core figures, each beside a reference measured in the same run:
//   executor  bursts of 2,000 tasks (warm, and cold against a pthread_create loop),
//             and the start latency of one task on an idle warm executor;
//   cron      3,000 schedulers of six entries: dispatch lateness, and the timer
//             thread's CPU beside a bare timer that wakes and hands on a task
//             every millisecond;
//   spawn     /bin/true from 16 threads against a plain posix_spawn loop.
// Usage: bench_runtime [executor|cron|spawn]... (all by default); CRON_SECONDS=n.
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cron.h"
#include "runtime/executor.h"
#include "runtime/process.h"

// Drives up to three timing runs from main, each of which collects samples into vectors and prints
// percentiles with a ratio to its reference. Thread bursts are timed through a shared Gate, which
// holds each task until the last one has started, so a burst needs as many threads as tasks. Cron
// runs write into preallocated slots while per-thread usage is read from /proc before and after
// the measured window. Process spawning compares completed loops by wall time. References run
// close to the measured code, in the same round where there are rounds, so both see similar
// machine load.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ordanix::Ctx;
using ordanix::runtime::BoundedPool;
using ordanix::runtime::CronScheduler;
using ordanix::runtime::CronSyntax;
using ordanix::runtime::CronTimer;
using ordanix::runtime::Executor;
using ordanix::runtime::WallClock;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in order. The index is p times
// the size, rounded down and capped at the last element: 7 samples at 0.5 give index 3, the middle
// one; 4 samples give index 2, the upper of the two middle ones. An empty input yields zero.
template <class T>
T Percentile(std::vector<T> v, double p) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Tasks wait here until all of a burst have started; no lock, so the gate adds
// no contention of its own to what is measured.
struct Gate {
  std::atomic<int> inside{0};
  std::atomic<int> open{0};
  Steady::time_point lastStart;
  // The arrival that brings the count to `all` stamps the time and opens the gate; earlier ones
  // block. With fewer than `all` threads nobody would be last and all would wait forever. A gate
  // serves one burst, since nothing resets it.
  void Enter(int all) {
    if (inside.fetch_add(1) + 1 == all) {
      // Written before the store to `open`, so whoever has seen the gate open can read it without
      // a lock.
      lastStart = Steady::now();
      open.store(1);
      open.notify_all();
      return;
    }
    open.wait(0);
  }
  // Returns at once if the gate is already open. Call it before reading `lastStart`.
  void WaitOpen() { open.wait(0); }
};

constexpr int kBurst = 2000;
constexpr std::size_t kStack = 256 * 1024;

// `together`: one SubmitAll call instead of a Submit per task.
double ExecutorBurstMs(Executor& ex, bool together = false) {
  Gate gate;
  std::vector<std::function<void()>> tasks;
  // The task list is built before the clock starts, so the batch figure covers only the hand-over
  // and the thread starts.
  if (together)
    for (int i = 0; i < kBurst; ++i) tasks.emplace_back([&] { gate.Enter(kBurst); });
  auto t0 = Steady::now();
  if (together) {
    if (!ex.SubmitAll(tasks)) std::abort();
  } else {
    for (int i = 0; i < kBurst; ++i)
      if (!ex.Submit([&] { gate.Enter(kBurst); })) std::abort();
  }
  gate.WaitOpen();
  // Taken before the wait below, so draining is not timed. That wait matters twice: the tasks hold
  // a reference to the local gate, and the next warm burst must find 2,000 idle workers.
  double ms = Ms(gate.lastStart - t0);
  while (ex.Idle() < static_cast<std::size_t>(kBurst)) std::this_thread::sleep_for(1ms);
  return ms;
}

double PthreadBurstMs() {
  Gate gate;
  std::vector<pthread_t> threads(kBurst);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Same stack size as the executor's threads, so that both sides pay for equal thread set-up.
  pthread_attr_setstacksize(&attr, kStack);
  auto t0 = Steady::now();
  for (auto& t : threads)
    pthread_create(&t, &attr, [](void* g) -> void* {
      static_cast<Gate*>(g)->Enter(kBurst);
      return nullptr;
    }, &gate);
  gate.WaitOpen();
  double ms = Ms(gate.lastStart - t0);
  // The threads are still leaving the local gate, so they must be joined before it goes out of
  // scope.
  for (auto& t : threads) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return ms;
}

void BenchExecutor() {
  std::printf("== executor (thread stack %zu KiB)\n", kStack / 1024);
  std::vector<double> cold, plain, warm, warmAll;
  // Seven rounds give 7 cold and 7 reference samples, and 21 for each warm variant.
  for (int round = 0; round < 7; ++round) {
    plain.push_back(PthreadBurstMs());
    // A fresh executor per round makes its first burst cold; the bursts after it reuse those
    // threads, and the 60 s idle timeout is far longer than the gaps between them.
    Executor ex({.stackSize = kStack, .idleTimeout = 60s});
    cold.push_back(ExecutorBurstMs(ex));
    for (int i = 0; i < 3; ++i) {
      warm.push_back(ExecutorBurstMs(ex));
      warmAll.push_back(ExecutorBurstMs(ex, true));
    }
  }
  double c = Percentile(cold, 0.5), p = Percentile(plain, 0.5);
  std::printf("burst of %d, cold:  median %.2f ms   pthread_create loop: median %.2f ms   ratio %.3f (goal <= 1.2)\n",
              kBurst, c, p, c / p);
  std::printf("burst of %d, warm:  median %.2f ms, max %.2f ms (goal: all started within 20 ms)\n", kBurst,
              Percentile(warm, 0.5), *std::max_element(warm.begin(), warm.end()));
  std::printf("  the same by one SubmitAll: median %.2f ms, max %.2f ms\n", Percentile(warmAll, 0.5),
              *std::max_element(warmAll.begin(), warmAll.end()));

  Executor ex({.stackSize = kStack, .idleTimeout = 60s});
  std::vector<double> lat;
  for (int i = 0; i < 2000; ++i) {
    std::atomic<bool> ran{false};
    Steady::time_point started;
    auto t0 = Steady::now();
    if (!ex.Submit([&] {
          started = Steady::now();
          // The release store pairs with the acquire load in the spin below, which makes `started`
          // readable without a lock.
          ran.store(true, std::memory_order_release);
        }))
      std::abort();
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    // Dropping 10 of 2,000 leaves 1,990 samples. The wait that follows holds back the next submit
    // until the single worker is idle again, so the next task meets a parked thread rather than a
    // busy one.
    if (i >= 10) lat.push_back(Us(started - t0));  // the first ones start the thread
    while (ex.Idle() != 1) std::this_thread::yield();
    std::this_thread::sleep_for(200us);  // let the worker go back to sleep
  }
  // Reference: the same hand-off to one thread parked on a condition variable.
  std::mutex mu;
  std::condition_variable cv;
  bool has = false, quit = false;
  Steady::time_point started;
  std::atomic<bool> ran{false};
  std::thread parked([&] {
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate covers spurious wake-ups and also a notification sent before this thread
      // first waits.
      cv.wait(lock, [&] { return has || quit; });
      if (quit) return;
      has = false;
      started = Steady::now();
      ran.store(true, std::memory_order_release);
    }
  });
  std::vector<double> ref;
  for (int i = 0; i < 2000; ++i) {
    // Cleared before `has` is set; otherwise the spin below could end on the previous round's
    // value and read an old start time.
    ran = false;
    auto t0 = Steady::now();
    {
      // The flag changes under the mutex so that the parked thread cannot test it, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(mu);
      has = true;
    }
    // Notified after the lock is released, so the woken thread need not queue for a mutex still
    // held here.
    cv.notify_one();
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    ref.push_back(Us(started - t0));
    std::this_thread::sleep_for(200us);
  }
  {
    std::lock_guard lock(mu);
    quit = true;
  }
  cv.notify_one();
  parked.join();
  double m = Percentile(lat, 0.5), r = Percentile(ref, 0.5);
  std::printf("idle warm start:    median %.1f us, p99 %.1f us   bare condvar hand-off: median %.1f us   ratio %.2f "
              "(goal: median < 20 us)\n",
              m, Percentile(lat, 0.99), r, m / r);
}

// CPU time (ns, from schedstat) and sleeps (voluntary context switches) of the
// thread called `name`; executor workers carry names of their own.
struct ThreadUse {
  // Stays at -1 when no thread of that name is found, which tells it apart from a thread that has
  // used no CPU yet.
  double cpuSeconds = -1;
  long sleeps = 0;
};
ThreadUse ThreadUsage(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    // The kernel keeps at most 15 characters of a thread name, so a longer name would never match.
    std::getline(comm, n);
    if (n != name) continue;
    ThreadUse use;
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    sched >> ns;
    use.cpuSeconds = ns / 1e9;
    // The match is anchored at the start of the line, which keeps out the nonvoluntary counter;
    // the prefix is 24 characters long, hence the substr.
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::stol(line.substr(24));
    return use;
  }
  return {};
}

// The floor of a timer's cost on this machine, now: a thread that sleeps until a
// deadline every `period` and hands one task to a parked thread at each wake-up,
// which is the least a timer with a batch hand-off does per wake-up.
class ReferenceTimer {
 public:
  explicit ReferenceTimer(std::chrono::microseconds period)
      : parked_([this] {
          pthread_setname_np(pthread_self(), "ref-worker");
          std::unique_lock lock(mu_);
          while (!quit_) {
            cv_.wait(lock, [&] { return has_ || quit_; });
            has_ = false;
          }
        }),
        timer_([this, period] {
          pthread_setname_np(pthread_self(), "ref-timer");
          auto next = WallClock::now();
          std::mutex sleepMu;
          std::condition_variable sleepCv;
          std::unique_lock sleepLock(sleepMu);
          while (!stop_.load()) {
            // The deadline advances from the previous deadline, not from the current time, so
            // wake-up delays do not add up.
            next += period;
            // The predicate is constantly false, so a spurious wake-up goes back to sleep and only
            // the deadline ends the wait.
            sleepCv.wait_until(sleepLock, next, [] { return false; });
            {
              std::lock_guard lock(mu_);
              has_ = true;
            }
            cv_.notify_one();
          }
        }) {}
  ~ReferenceTimer() {
    // The timer checks this flag once per period, so the join takes up to about one period. The
    // worker is told to quit only after the thread that feeds it has gone.
    stop_ = true;
    timer_.join();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    parked_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by `mu_`; `stop_` is atomic because the timer thread reads it without
  // that lock.
  bool has_ = false, quit_ = false;
  std::atomic<bool> stop_{false};
  // Declared last on purpose of initialization order: the threads start in the constructor and use
  // the members above at once.
  std::thread parked_, timer_;
};

void BenchCron() {
  constexpr int kSchedulers = 3000;
  int seconds = std::getenv("CRON_SECONDS") ? std::atoi(std::getenv("CRON_SECONDS")) : 30;
  std::printf("== cron timer: %d schedulers x 6 entries for %d s\n", kSchedulers, seconds);
  // These fall on shared wall-clock seconds, so the schedulers fire together: with all 3,000
  // running, second 30 matches all three specs and brings 9,000 runs, second 10 matches two and
  // brings 6,000.
  const char* aligned[] = {"*/10 * * * * *", "*/30 * * * * *", "*/2 * * * * *"};
  const std::chrono::seconds every[] = {1s, 10s, 15s};

  Executor runs({.stackSize = kStack, .idleTimeout = 60s});
  CronTimer timer(runs);
  if (!timer.Start()) std::abort();
  struct Sample {
    float lateMs;
    bool spread;
    long second;
  };
  // Room for every entry to run once a second, plus two seconds of slack: 30 s gives 3,000 x 6 x
  // 32 = 576,000 slots. Allocated up front, so recording never moves the buffer under another
  // thread.
  std::vector<Sample> samples(static_cast<std::size_t>(kSchedulers) * 6 * static_cast<std::size_t>(seconds + 2));
  std::atomic<std::size_t> n{0};
  auto record = [&](double lateMs, bool spread, long sec) {
    // Each run claims its own index, so writers need no lock. Runs past the end still raise the
    // counter but are not stored.
    auto i = n.fetch_add(1, std::memory_order_relaxed);
    if (i < samples.size()) samples[i] = {static_cast<float>(lateMs), spread, sec};
  };

  std::vector<std::unique_ptr<CronScheduler>> scheds;
  // Sized once, so the callbacks can index it while later schedulers are being added.
  std::vector<WallClock::time_point> phase(kSchedulers);
  ReferenceTimer reference(std::chrono::milliseconds(1));
  auto use0 = ThreadUsage("cron-timer"), ref0 = ThreadUsage("ref-timer");
  auto wall0 = Steady::now();
  auto begin = WallClock::now();
  for (int i = 0; i < kSchedulers; ++i) {
    auto sched = std::make_unique<CronScheduler>(timer);
    for (const char* spec : aligned)
      if (!sched->Add(spec, CronSyntax::kOptionalSeconds, [&] {
            auto now = WallClock::now();
            // Aligned entries are due on whole seconds, so the fraction past the second is the
            // lateness: a run at 12.0034 s records 3.4 ms under second 12.
            auto sec = std::chrono::floor<std::chrono::seconds>(now);
            record(std::chrono::duration<double, std::milli>(now - sec).count(), false,
                   static_cast<long>(sec.time_since_epoch().count()));
          }))
        std::abort();
    // Index and period are captured by value, because the runs come after these loop variables
    // have changed.
    for (auto d : every)
      sched->Add(ordanix::runtime::Schedule::Every(d), [&, i, d] {
        auto now = WallClock::now();
        auto since = now - phase[static_cast<std::size_t>(i)];
        // The remainder after whole periods is the lateness: a 10 s entry running 20.0015 s after
        // its stamp records 1.5 ms.
        record(std::chrono::duration<double, std::milli>(since % d).count(), true, 0);
      });
    // Starts spread evenly over one second.
    std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000L * i / kSchedulers));
    // Stamped before Start, as the callbacks read it once the scheduler runs. Scheduler 1,500 gets
    // here about 0.5 s after `begin`.
    phase[static_cast<std::size_t>(i)] = WallClock::now();
    if (!sched->Start()) std::abort();
    scheds.push_back(std::move(sched));
  }
  std::this_thread::sleep_until(begin + std::chrono::seconds(seconds));
  // Read while both timer threads still run, since their /proc entries vanish when they end; the
  // cost of stopping stays out too.
  auto use1 = ThreadUsage("cron-timer"), ref1 = ThreadUsage("ref-timer");
  double cpu = use1.cpuSeconds - use0.cpuSeconds, refCpu = ref1.cpuSeconds - ref0.cpuSeconds;
  double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
  for (auto& s : scheds) s->Stop();
  timer.Stop();

  // The counter may have passed the buffer's end, so it is capped before use as a bound.
  std::size_t total = std::min(n.load(), samples.size());
  std::vector<float> spread, burst;
  std::map<long, std::vector<float>> bySecond;
  for (std::size_t i = 0; i < total; ++i) {
    if (samples[i].spread) {
      // Our phase stamp precedes the scheduler's own by microseconds: never early.
      spread.push_back(samples[i].lateMs);
    } else {
      burst.push_back(samples[i].lateMs);
      bySecond[samples[i].second].push_back(samples[i].lateMs);
    }
  }
  std::size_t biggest = 0;
  float biggestMax = 0;
  for (auto& [sec, v] : bySecond) {
    if (v.size() > biggest) biggest = v.size();
    // This maximum spans all seconds, not just the one with the most runs.
    biggestMax = std::max(biggestMax, *std::max_element(v.begin(), v.end()));
  }
  std::printf("spread @every runs: %zu, lateness p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 < 2 ms)\n",
              spread.size(), Percentile(spread, 0.5), Percentile(spread, 0.99),
              spread.empty() ? 0.f : *std::max_element(spread.begin(), spread.end()));
  std::printf("aligned cron runs:  %zu in bursts of up to %zu per second, lateness p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              burst.size(), biggest, Percentile(burst, 0.5), Percentile(burst, 0.99), biggestMax);
  // CPU per wake-up divides by at least 1, which avoids a zero divisor. For instance, 0.15 s over
  // 30 s is 0.5 % of a core, and over 30,000 sleeps it is 5 us each.
  std::printf("timer thread CPU:   %.3f s over %.1f s = %.2f %% of a core (goal < 1 %%); %.0f wake-ups/s, %.1f us each\n",
              cpu, wall, 100.0 * cpu / wall, (use1.sleeps - use0.sleeps) / wall,
              1e6 * cpu / static_cast<double>(std::max(1L, use1.sleeps - use0.sleeps)));
  std::printf("reference timer:    %.2f %% of a core at %.0f wake-ups/s, %.1f us each   ratio of timers %.2f\n",
              100.0 * refCpu / wall, (ref1.sleeps - ref0.sleeps) / wall,
              1e6 * refCpu / static_cast<double>(std::max(1L, ref1.sleeps - ref0.sleeps)), cpu / refCpu);
}

// Returns runs per second of wall time, thread start and join included: 16 x 300 = 4,800 runs in 2
// s give 2,400/s. Failed attempts count as runs, so read the rate together with the failure line.
double SpawnRate(int threads, int perThread, bool ours) {
  std::atomic<int> failures{0};
  auto t0 = Steady::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      char arg0[] = "/bin/true";
      char* argv[] = {arg0, nullptr};
      for (int i = 0; i < perThread; ++i) {
        if (ours) {
          auto r = ordanix::runtime::RunCapture({.argv = {"/bin/true"}}, Ctx::Background());
          if (!r || !r->status.Ok()) failures++;
        } else {
          pid_t pid;
          if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            failures++;
            // No child exists after a failed spawn and `pid` holds nothing usable, so the wait is
            // skipped.
            continue;
          }
          int st;
          // A signal can interrupt the wait; retrying makes sure the child is reaped before the
          // next spawn.
          while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
        }
      }
    });
  for (auto& t : ts) t.join();
  if (failures) std::printf("  %d failures\n", failures.load());
  return threads * perThread / std::chrono::duration<double>(Steady::now() - t0).count();
}

void BenchSpawn() {
  constexpr int kThreads = 16, kEach = 300;
  std::printf("== spawn /bin/true from %d threads\n", kThreads);
  std::vector<double> ours, plain;
  // Both sides alternate within each round, so a slow drift of the machine touches them alike.
  for (int round = 0; round < 4; ++round) {
    plain.push_back(SpawnRate(kThreads, kEach, false));
    ours.push_back(SpawnRate(kThreads, kEach, true));
  }
  double o = Percentile(ours, 0.5), p = Percentile(plain, 0.5);
  std::printf("runtime::Spawn: %.0f/s   plain posix_spawn: %.0f/s   ratio %.3f (goal >= 0.8)\n", o, p, o / p);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> what(argv + 1, argv + argc);
  // No arguments select everything. The run order below is fixed whatever the order of the
  // arguments, and an unknown name matches nothing.
  auto want = [&](const char* s) { return what.empty() || std::find(what.begin(), what.end(), s) != what.end(); };
  if (want("executor")) BenchExecutor();
  if (want("spawn")) BenchSpawn();
  if (want("cron")) BenchCron();
}
