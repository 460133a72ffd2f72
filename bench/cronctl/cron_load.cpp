// The cron controller under load: N tenants (rows named "__default__" with
// distinct cc_uuids, so they share the main database), standalone mode, a stub
// php that records its start time and exits. After the first refresh (excluded),
// for a window of S seconds it measures:
//   - the daemon's own CPU (getrusage RUSAGE_SELF: children excluded) and its
//     resident memory (VmRSS sampled every second);
//   - the lateness of "[cronIndex] run cron index" entries (entry time minus the
//     boundary the run is due at) at seconds 0 and 30 (index + artisan: 2N runs)
//     and the others, and of the children's recorded start;
// and beside it, in the same run, a reference burst: 2N plain threads that each
// posix_spawn the stub at one second boundary, whose child-start lateness is the
// floor the machine sets.
//
//   cronctl_load [tenants=1000] [seconds=600]
#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "config/config.h"
#include "cronctl/controller.h"
#include "log/logger.h"
#include "models/allocator.h"
#include "support/pg_server.h"
#include "support/server_process.h"

extern char** environ;

using namespace ordanix;

namespace {

double nowSec() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double cpuSec() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - 1)];
}

// Every run falls due on a multiple of ten seconds (index every 10 s, artisan at
// 0 and 30): lateness is the time past the last such boundary, so a run later
// than a second still counts against its own boundary. Runs whose boundary is in
// [from, to) are taken, split by burst boundaries (seconds 0 and 30).
void addLateness(long long ns, double from, double to, std::vector<double>& burst, std::vector<double>& other,
                 std::map<long long, std::vector<double>>* byBoundary = nullptr) {
  const long long boundary = ns / 10000000000LL * 10;  // seconds
  if (boundary < from || boundary >= to) return;
  const double late = (ns - boundary * 1000000000LL) / 1e6;
  (boundary % 30 == 0 ? burst : other).push_back(late);
  if (byBoundary) (*byBoundary)[boundary].push_back(late);
}

// The stub's records: one start time in nanoseconds per line.
void childLateness(const std::string& file, double from, double to, std::vector<double>& burst,
                   std::vector<double>& other) {
  std::ifstream f(file);
  long long ns;
  while (f >> ns) addLateness(ns, from, to, burst, other);
}

// "[cronIndex] run cron index" entries: "time":"YYYY-MM-DDTHH:MM:SS.mmm<zone>" in local time.
void entryLateness(const std::string& file, std::vector<double>& burst, std::vector<double>& other, double from,
                   double to, std::map<long long, std::vector<double>>& byBoundary) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.find("\"msg\":\"[cronIndex] run cron index\"") == std::string::npos) continue;
    auto t = line.find("\"time\":\"");
    if (t == std::string::npos) continue;
    const std::string ts = line.substr(t + 8, 23);  // YYYY-MM-DDTHH:MM:SS.mmm
    std::tm tm{};
    if (!strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) continue;
    tm.tm_isdst = -1;
    const long long sec = static_cast<long long>(mktime(&tm));
    addLateness(sec * 1000000000LL + std::stoll(ts.substr(20, 3)) * 1000000LL, from, to, burst, other, &byBoundary);
  }
}

void sleepUntil(double t) {
  while (nowSec() < t) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(std::max(1.0, (t - nowSec()) * 500))));
}

// The reference: n threads (256 KiB stacks, as the controller's) each spawn the stub at `at`.
void referenceBurst(int n, double at, const std::string& stub) {
  struct Arg {
    double at;
    const std::string* stub;
  } arg{at, &stub};
  std::vector<pthread_t> threads(static_cast<size_t>(n));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  std::atomic<int> ready{0};
  static std::atomic<int>* readyPtr;
  readyPtr = &ready;
  for (auto& t : threads) {
    pthread_create(
        &t, &attr,
        [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          readyPtr->fetch_add(1);
          sleepUntil(a->at);
          const char* argv[] = {a->stub->c_str(), "x", "cron", "index", "cc_uuid", "ref", nullptr};
          pid_t pid;
          if (posix_spawn(&pid, a->stub->c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
          }
          return nullptr;
        },
        &arg);
  }
  for (auto& t : threads) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

int main(int argc, char** argv) {
  (void)models::TuneAllocator();  // as the daemon does at start: its arenas count in its memory
  const int tenants = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  testsupport::TempDir dir("ordanix-cronload");
  const std::string root = dir.path();

  auto pg = testsupport::PgServer::Start({.settings = {"max_connections=200"}});
  if (!pg) {
    std::cerr << "postgres: " << pg.error() << "\n";
    return 1;
  }
  auto& server = **pg;
  if (server.Psql("CREATE DATABASE console").exitCode != 0 ||
      server.PsqlFile(std::string(ORDANIX_SOURCE_DIR) + "/tests/fixtures/schema/console.sql", "console").exitCode != 0 ||
      server.Psql(fmt::format("INSERT INTO tenant SELECT i, '__default__', 'cc-' || lpad(i::text, 5, '0') "
                              "FROM generate_series(1, {}) i",
                              tenants),
                  "console")
              .exitCode != 0) {
    std::cerr << "loading the schema failed\n";
    return 1;
  }

  // The console: index.php and webapi/artisan need only exist; the stub is php.
  const std::string endpoint = root + "/console/wwwroot/app/cron";
  std::filesystem::create_directories(endpoint);
  std::filesystem::create_directories(root + "/console/webapi");
  std::ofstream(endpoint + "/index.php") << "<?php\n";
  std::ofstream(root + "/console/webapi/artisan") << "<?php\n";
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::copy_file(STUB_PHP, root + "/bin/php");
  const std::string childFile = root + "/children.txt";
  const std::string refFile = root + "/reference.txt";
  setenv("STUB_RECORD", childFile.c_str(), 1);

  config::Config c;
  c.DB.Driver = "postgres";
  c.DB.Host = "127.0.0.1";
  c.DB.Port = server.port();
  c.DB.User = server.user();
  c.DB.Password = server.password();
  c.DB.DBName = "console";
  c.DB.SSL = false;
  c.Cron.Path = root + "/bin";
  c.Cron.EndpointDir = endpoint;
  config::Publish(c);
  log::Rotation r;
  r.file = root + "/ordanix.log";
  r.maxSizeMB = 1024;
  log::SetForTesting(log::NewLogger("ordanix", log::LevelFor(c.Log.Level), r, false, true));

  fmt::print("tenants {}, window {} s; first refresh ...\n", tenants, seconds);
  std::fflush(stdout);
  cronctl::Controller cron;
  const double t0 = nowSec();
  if (auto ok = cron.Start(); !ok) {
    std::cerr << ok.error().Text() << "\n";
    return 1;
  }
  fmt::print("first refresh took {:.1f} s (excluded), {} tenants running\n", nowSec() - t0, cron.RunningTenants());
  std::fflush(stdout);

  const double from = std::ceil(nowSec()) + 1;
  sleepUntil(from);
  const double cpu0 = cpuSec();
  std::atomic<bool> sampling{true};
  long rssMax = 0;
  double rssSum = 0;
  int rssN = 0;
  std::thread sampler([&] {
    while (sampling) {
      long kb = rssKb();
      rssMax = std::max(rssMax, kb);
      rssSum += kb;
      ++rssN;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  const double to = from + seconds;
  sleepUntil(to);
  const double cpu = cpuSec() - cpu0;
  sampling = false;
  sampler.join();
  // The runs of the window's last boundary finish (and their children record)
  // before Stop kills what is left.
  sleepUntil(to + 2);
  cron.Stop();

  // The reference burst, at the next second that is a multiple of 30.
  setenv("STUB_RECORD", refFile.c_str(), 1);
  const double at = std::ceil((nowSec() + 2) / 30.0) * 30.0;
  referenceBurst(2 * tenants, at, root + "/bin/php");

  std::vector<double> eBurst, eOther, cBurst, cOther, rBurst;
  std::map<long long, std::vector<double>> byBoundary;
  entryLateness(r.file, eBurst, eOther, from, to, byBoundary);
  childLateness(childFile, from, to, cBurst, cOther);
  {
    std::ifstream f(refFile);
    long long ns;
    while (f >> ns) rBurst.push_back((ns - static_cast<long long>(at) * 1000000000LL) / 1e6);
  }
  fmt::print("daemon CPU: {:.2f} % of one core (children excluded), RSS max {:.1f} MB, mean {:.1f} MB\n",
             100.0 * cpu / seconds, rssMax / 1024.0, rssN ? rssSum / rssN / 1024.0 : 0.0);
  auto line = [](const char* what, const std::vector<double>& burst, const std::vector<double>& other) {
    fmt::print("{}: seconds 0/30 p50 {:.1f} p99 {:.1f} max {:.1f} ms (n={}); others p50 {:.1f} p99 {:.1f} max {:.1f} ms "
               "(n={})\n",
               what, pct(burst, 0.5), pct(burst, 0.99), pct(burst, 1.0), burst.size(), pct(other, 0.5),
               pct(other, 0.99), pct(other, 1.0), other.size());
  };
  line("index entry lateness [ms resolution]", eBurst, eOther);
  line("child start lateness", cBurst, cOther);
  // Where a figure comes from: one bad boundary or all of them.
  std::string perBoundary;
  for (const auto& [sec, v] : byBoundary) perBoundary += fmt::format(" {}:{:.0f}", sec % 60, pct(v, 0.99));
  fmt::print("index entry p99 by boundary (second:ms):{}\n", perBoundary);
  fmt::print("reference burst ({} plain threads, posix_spawn at one boundary): child start p50 {:.1f} p99 {:.1f} ms "
             "(n={}); ratio controller/reference p99 at 0/30: {:.2f}\n",
             2 * tenants, pct(rBurst, 0.5), pct(rBurst, 0.99), rBurst.size(), pct(cBurst, 0.99) / pct(rBurst, 0.99));
  log::SetForTesting(nullptr);
  return 0;
}
