// State jobs under load: N node plans over 10 tenants on the real Scheduler,
// each job pinging its node and calling the update-state URL (nginx answers
// both), standalone mode, cron.state_task_interval 9. Prints jobs per second,
// start lateness, CPU per job and resident memory, beside a reference: the
// same two calls made back to back by plain threads, measured in the same run.
//
//   bench_cronctl_sched PORT RESOURCES SECONDS LOGLEVEL(-1 debug .. 2 error) [tuned|plain] [LEAD_MS]
// "tuned" (the default) applies the daemon's start-up allocator settings.
// LEAD_MS sets how long before its due time a job is handed to the pool (the
// scheduler's default when absent; 0 hands it over at the due time).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "cronctl/node_state.h"
#include "cronctl/runners.h"
#include "cronctl/scheduler.h"
#include "log/logger.h"
#include "models/allocator.h"

using namespace std::chrono_literals;
using namespace ordanix;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A number of /proc/self/status (VmRSS and VmHWM in kB, Threads).
long statusValue(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == field) {
      in >> v;
      return v;
    }
  }
  return 0;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

cronctl::JobExecuteInfo job(int port, const std::string& uuid) {
  cronctl::JobExecuteInfo j;
  j.CcUUID = "cc-0";
  models::Res r;
  r.ObjUUID = uuid;
  r.ObjName = uuid;
  r.ConfigAddr = "127.0.0.1";
  r.ConfigPort = port;
  j.Res = std::make_shared<const models::Res>(r);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT RESOURCES SECONDS LOGLEVEL\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int n = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int level = std::atoi(argv[4]);
  const bool tuned = argc < 6 || std::string(argv[5]) != "plain";
  cronctl::SchedulerOptions options;
  if (argc > 6) options.lead = std::chrono::milliseconds(std::atoi(argv[6]));
  if (tuned && !models::TuneAllocator()) std::fprintf(stderr, "TuneAllocator: not glibc's malloc\n");

  config::Config c;
  c.Cron.TaksType = "http";
  c.Cron.TaskServer = "127.0.0.1";
  c.Cron.TaskPort = port;
  c.Cron.StateTaskInterval = 9;
  c.Cron.RpcProtocol = "http";
  config::Publish(c);
  // One set for the reference and the scheduler's jobs, as the daemon has.
  auto rpc = std::make_shared<rpcs::Clients>(c.Service.DialerTimeout, c.Service.MaxRoutineNum);
  if (auto st = rpc->Start(); !st) {
    std::fprintf(stderr, "rpc loops: %s\n", st.error().Text().c_str());
    return 1;
  }
  options.rpc = rpc;
  char tmpl[] = "/tmp/ordanix-sched-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  log::Rotation rot;
  rot.file = dir + "/ordanix.log";
  log::SetForTesting(log::NewLogger("ordanix", static_cast<log::Level>(level), rot, false, true));

  // Reference: the job's two calls, back to back, on 64 plain threads.
  double refCpuPerJob = 0, refRate = 0;
  {
    std::atomic<int> done{0};
    const int per = 100;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < 64; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < per; ++i) {
          auto j = job(port, "ref-" + std::to_string(t));
          bool online = cronctl::detectNodeStatus(*rpc, j);
          cronctl::httpRunner(*j.Res, online, j.CcUUID);
          done.fetch_add(1);
        }
      });
    }
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    refCpuPerJob = (cpuSeconds() - cpu0) / done.load() * 1e6;
    refRate = done.load() / secs;
  }

  auto sched = std::make_unique<cronctl::Scheduler>(std::make_shared<cronctl::SharedState>(), options);
  std::mt19937 rng(7);
  const auto start = cronctl::WallClock::now();
  for (int i = 0; i < n; ++i) {
    auto p = std::make_shared<cronctl::JobSchedulePlan>();
    p->CcUUID = "cc-" + std::to_string(i % 10);
    auto j = job(port, "node-" + std::to_string(i));
    p->Res = j.Res;
    p->Every = runtime::Schedule::Every(9s);
    // The planning's start spread: first runs over the first 9 seconds.
    p->NextTime = start + std::chrono::milliseconds(rng() % 9000);
    sched->StorePlan(j.Res->ObjUUID, p);
  }
  if (!sched->Start()) return 1;
  std::this_thread::sleep_for(12s);  // past the first runs of every plan
  const uint64_t jobs0 = sched->ResultsTaken();
  std::vector<uint64_t> buckets0(cronctl::Lateness::kBuckets);
  for (size_t i = 0; i < buckets0.size(); ++i) buckets0[i] = sched->StartLateness().perMs[i].load();
  const uint64_t skipped0 = sched->JobsSkipped();
  const uint64_t wakes0 = sched->WakeUps();
  const auto starting0 = sched->StartingTime();
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  long rssMax = 0, threadsMax = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    rssMax = std::max(rssMax, statusValue("VmRSS:"));
    threadsMax = std::max(threadsMax, statusValue("Threads:"));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t jobs = sched->ResultsTaken() - jobs0;
  const double cpu = cpuSeconds() - cpu0;
  const uint64_t skipped = sched->JobsSkipped() - skipped0;
  const uint64_t wakes = sched->WakeUps() - wakes0;
  const double startingMs = std::chrono::duration<double, std::milli>(sched->StartingTime() - starting0).count();
  // Quantiles of the measured window only.
  uint64_t total = 0;
  std::vector<uint64_t> win(buckets0.size());
  for (size_t i = 0; i < win.size(); ++i) {
    win[i] = sched->StartLateness().perMs[i].load() - buckets0[i];
    total += win[i];
  }
  auto quantile = [&](double q) {
    uint64_t need = static_cast<uint64_t>(q * total + 0.999999), seen = 0;
    for (size_t i = 0; i < win.size(); ++i) {
      seen += win[i];
      if (seen >= need) return static_cast<long>(i + 1);
    }
    return static_cast<long>(win.size());
  };
  const double expected = n / 9.0;
  std::printf(
      "resources=%d log_level=%d jobs/s=%.0f (expected %.0f, ratio %.3f) skipped=%lu p50_late<=%ldms p99_late<=%ldms "
      "max_late<=%ldms cpu/job=%.0fus (reference %.0fus, ratio %.2f; reference rate %.0f/s on 64 threads) "
      "loop_starting=%.1fms/wake-up (%.1fus/job, %lu wake-ups) rss_max=%.1fMB hwm=%.1fMB threads_max=%ld pool=%zu allocator=%s lead=%lldms load=%s\n",
      n, level, jobs / secs, expected, jobs / secs / expected, static_cast<unsigned long>(skipped), quantile(0.5),
      quantile(0.99), quantile(1.0), cpu / jobs * 1e6, refCpuPerJob, (cpu / jobs * 1e6) / refCpuPerJob, refRate,
      wakes ? startingMs / wakes : 0.0, jobs ? startingMs * 1000 / jobs : 0.0, static_cast<unsigned long>(wakes),
      rssMax / 1024.0, statusValue("VmHWM:") / 1024.0, threadsMax, sched->PoolCapacity(), tuned ? "tuned" : "plain",
      static_cast<long long>(options.lead.count()), loadAverage().c_str());
  sched->Stop();
  log::SetForTesting(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
