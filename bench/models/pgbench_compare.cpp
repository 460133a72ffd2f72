// The data-access layer beside pgbench, on one local PostgreSQL started here:
//
//   update: UpdateStateColumn from 16 threads on 16 pooled connections against
//           pgbench -n -c 16 -j 16 -T <s> -f update.sql, same UPDATE, same 10,000 keys;
//   select: GetAllRes over 10,000 rows against pgbench -n -c 1 -T <s> -f select.sql
//           (rows per second = transactions per second x rows), on a worker thread
//           (which allocates from an arena of its own, as the daemon's do), in three
//           ways: the returned list, rows into a kept Records<Res>, rows to a callback.
//           Minor page faults per call are printed beside pgbench's per transaction
//           (its whole process, start included).
//
// Runs are interleaved (pgbench, ours, then ours, pgbench, ...); the medians and their
// ratio are printed. Usage:
//   models_pgbench_compare [seconds=30] [rounds=3] [update|select|both] [tuned|plain]
// "tuned" calls TuneAllocator first, as the daemon does at start.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "config/config.h"
#include "models/allocator.h"
#include "models/db_driver.h"
#include "support/pg_server.h"

using namespace ordanix;
using testsupport::PgServer;

namespace {

constexpr int kKeys = 10000;
constexpr int kRows = 10000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long ChildFaults() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_minflt;
}

// Faults per pgbench transaction of the last run.
double gPgbenchFaultsPerTx = 0;

std::optional<double> PgbenchTps(const PgServer& pg, const std::vector<std::string>& args, int seconds) {
  const long faultsBefore = ChildFaults();
  std::vector<std::string> argv = {pg.binDir() + "/pgbench", "-n", "-T", std::to_string(seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("bench");  // the database, last (pgbench's -d means debug)
  auto r = testsupport::RunCommand(argv, std::chrono::seconds(seconds + 60), pg.ClientEnv());
  auto at = r.output.find("tps = ");
  if (r.exitCode != 0 || at == std::string::npos) {
    std::cerr << "pgbench failed: " << r.output << "\n";
    return std::nullopt;
  }
  if (std::getenv("ORDANIX_BENCH_VERBOSE")) std::cerr << r.output << "\n";
  const double tps = std::strtod(r.output.c_str() + at + 6, nullptr);
  // The runner waits for pgbench, so its faults are in the children's figure.
  gPgbenchFaultsPerTx = static_cast<double>(ChildFaults() - faultsBefore) / std::max(1.0, tps * seconds);
  return tps;
}

double OurUpdateTps(models::DBDriver& db, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
      std::uniform_int_distribution<int> key(1, kKeys);
      const models::State state{"bench"};
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = db.UpdateStateColumn("backup_rule", "task_uuid", std::to_string(key(rng)), state);
        if (r && *r == 1) ++n; else ++failed;
      }
      done += n;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::cerr << "failed updates: " << failed << "\n";
  return static_cast<double>(done) / secs;
}

enum class Way { List, Kept, Each };
constexpr Way kWays[] = {Way::List, Way::Kept, Way::Each};
const char* Name(Way w) { return w == Way::List ? "list" : w == Way::Kept ? "kept" : "each"; }

struct SelectFigure {
  double rowsPerSec = 0;
  double faultsPerCall = 0;
};

long ThreadFaults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

SelectFigure OurSelect(models::DBDriver& db, int seconds, Way way) {
  SelectFigure fig;
  std::thread worker([&] {
    models::Records<models::Res> kept;
    size_t checksum = 0;
    auto once = [&]() -> size_t {
      switch (way) {
        case Way::List: {
          auto all = db.GetAllRes();
          checksum += all.empty() ? 0 : all.back().ObjUUID.size();
          return all.size();
        }
        case Way::Kept:
          db.GetAllRes(kept);
          checksum += kept.empty() ? 0 : kept[kept.size() - 1].ObjUUID.size();
          return kept.size();
        case Way::Each: {
          size_t n = 0;
          db.GetAllRes([&](const models::Res& r) { n += r.ObjUUID.empty() ? 0 : 1; });
          checksum += n;
          return n;
        }
      }
      return 0;
    };
    (void)once();  // warm: the first pass fills the kept records and the arena
    const long faults = ThreadFaults();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    int64_t rows = 0, calls = 0;
    while (std::chrono::steady_clock::now() < end) {
      const size_t n = once();
      if (n != kRows) {
        std::cerr << "GetAllRes (" << Name(way) << ") returned " << n << " rows\n";
        return;
      }
      rows += static_cast<int64_t>(n);
      ++calls;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fig.rowsPerSec = static_cast<double>(rows) / secs;
    fig.faultsPerCall = static_cast<double>(ThreadFaults() - faults) / static_cast<double>(std::max<int64_t>(1, calls));
    if (checksum == 0) std::cerr << "no rows seen\n";
  });
  worker.join();
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "both";
  const bool tuned = argc > 4 && std::string(argv[4]) == "tuned";
  const bool doUpdate = only != "select", doSelect = only != "update";
  if (tuned && !models::TuneAllocator()) std::cerr << "TuneAllocator: not glibc's malloc, nothing set\n";
  std::cout << "allocator: " << (tuned ? "tuned" : "glibc defaults") << "\n";
  if (auto why = PgServer::Missing()) {
    std::cerr << "skipped: " << *why << "\n";
    return 2;
  }
  testsupport::PgOptions opts;
  opts.settings = {"max_connections = 100", "shared_buffers = 256MB"};
  auto pg = PgServer::Start(opts);
  if (!pg) {
    std::cerr << pg.error() << "\n";
    return 1;
  }
  const std::string bench = ORDANIX_BENCH_DIR;
  const std::string fixture = std::string(ORDANIX_SOURCE_DIR) + "/tests/fixtures/schema/console.sql";
  auto setup = (*pg)->Psql("CREATE DATABASE bench");
  auto schema = (*pg)->PsqlFile(fixture, "bench");
  auto rows = (*pg)->Psql(fmt::format(
      "INSERT INTO backup_rule (task_uuid, status, state) SELECT g::text, 'idle', '' FROM generate_series(1, {}) g;"
      "INSERT INTO res_obj SELECT 'obj-' || lpad(g::text, 8, '0') || '-0000-0000-000000000000', 'resource ' || g, g % 3,"
      " g % 7, '10.0.' || (g / 250) || '.' || (g % 250), 26000 + g % 100, '10.1.0.' || (g % 250), 'x86_64', g % 2, 0,"
      " 'npsvr-' || (g % 10), 1700000000 + g, 'user-' || (g % 5), g % 2 FROM generate_series(1, {}) g;",
      kKeys, kRows), "bench");
  auto vacuum = (*pg)->Psql("VACUUM ANALYZE", "bench");
  for (const auto& r : {setup, schema, rows, vacuum}) {
    if (r.exitCode != 0) {
      std::cerr << "set-up failed: " << r.output << "\n";
      return 1;
    }
  }

  config::Config cfg;
  cfg.DB.Driver = "postgres";
  cfg.DB.Host = "127.0.0.1";
  cfg.DB.Port = (*pg)->port();
  cfg.DB.User = (*pg)->user();
  cfg.DB.Password = (*pg)->password();
  cfg.DB.SSL = false;
  cfg.DB.MaxConn = 16;
  cfg.DB.MaxIdle = 16;
  config::Publish(cfg);
  models::DBDriver db(models::initDB("bench"));
  if (!db.DB) return 1;

  std::vector<double> pgUpd, ourUpd, pgSel, pgFaults;
  std::map<Way, std::vector<double>> ourSel, ourFaults;
  for (int round = 0; round < rounds; ++round) {
    // The order alternates between rounds, so that neither side always runs
    // right after the other has filled the WAL or the caches.
    const bool oursFirst = round % 2 == 1;
    if (doUpdate) {
      double ours = 0;
      if (oursFirst) ours = OurUpdateTps(db, seconds);
      auto a = PgbenchTps(**pg, {"-c", "16", "-j", "16", "-f", bench + "/update.sql"}, seconds);
      if (!a) return 1;
      if (!oursFirst) ours = OurUpdateTps(db, seconds);
      pgUpd.push_back(*a);
      ourUpd.push_back(ours);
      std::cout << fmt::format("round {}: update pgbench {:.0f} tps, ours {:.0f} tps\n", round + 1, *a, ours);
    }
    if (doSelect) {
      auto runOurs = [&] {
        for (Way w : kWays) {
          SelectFigure f = OurSelect(db, seconds, w);
          ourSel[w].push_back(f.rowsPerSec);
          ourFaults[w].push_back(f.faultsPerCall);
        }
      };
      if (oursFirst) runOurs();
      auto b = PgbenchTps(**pg, {"-c", "1", "-f", bench + "/select.sql"}, seconds);
      if (!b) return 1;
      if (!oursFirst) runOurs();
      pgSel.push_back(*b * kRows);
      pgFaults.push_back(gPgbenchFaultsPerTx);
      std::string line = fmt::format("round {}: select pgbench {:.0f} rows/s", round + 1, pgSel.back());
      for (Way w : kWays) line += fmt::format(", {} {:.0f}", Name(w), ourSel[w].back());
      std::cout << line << "\n" << std::flush;
    }
  }
  bool ok = true;
  if (doUpdate) {
    const double u = Median(ourUpd) / Median(pgUpd);
    std::cout << fmt::format("UpdateStateColumn x16: median {:.0f} tps vs pgbench {:.0f} tps: {:.0f} % (goal 70 %)\n",
                             Median(ourUpd), Median(pgUpd), 100 * u);
    ok = ok && u >= 0.7;
  }
  if (doSelect) {
    for (Way w : kWays) {
      const double s = Median(ourSel[w]) / Median(pgSel);
      std::cout << fmt::format(
          "GetAllRes 10,000 rows ({}): median {:.0f} rows/s vs pgbench {:.0f} rows/s: {:.0f} % (goal 80 %); "
          "page faults per call {:.0f}, pgbench {:.0f} per transaction\n",
          Name(w), Median(ourSel[w]), Median(pgSel), 100 * s, Median(ourFaults[w]), Median(pgFaults));
      // The goal is for the reads that keep their records; the list is reported beside.
      if (w == Way::Kept) ok = ok && s >= 0.8;
    }
  }
  return ok ? 0 : 3;
}
