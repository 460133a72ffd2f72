// The planning pass of 10 tenants, each over its 1,000 node resources with four
// rule reads per node (backup_rule and fsp_backup_rule by client list,
// recovery_rule and fsp_recovery_rule by wk_uuid; one rule of each per node), on
// one real PostgreSQL started here. The tenants' passes run at once, as the
// tenant tasks do. The first pass makes the plans and includes the random start
// spread; the later passes refresh every kept plan (a node's rules can change),
// which is the pass's own cost. The reference, measured in the same run, is
// one tenant's lookups made by a loop inside the server (no round trips).
//
//   bench_cronctl_plan_pass [PASSES=5] [TENANTS=10] [RESOURCES=1000]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "cronctl/plan.h"
#include "cronctl/scheduler.h"
#include "integration/models/console_db.h"
#include "log/logger.h"
#include "models/allocator.h"
#include "models/engine.h"

using namespace ordanix;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int passes = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const int tenants = argc > 2 ? std::atoi(argv[2]) : 10;
  const int resources = argc > 3 ? std::atoi(argv[3]) : 1000;
  (void)models::TuneAllocator();  // as the daemon does at start

  auto db = models::itest::ConsoleDb::Start(models::itest::Backend::Postgres);
  if (!db) {
    std::fprintf(stderr, "PostgreSQL: %s\n", db.error().c_str());
    return 1;
  }
  auto* pg = (*db)->pg();
  // Nodes, one rule of each kind per node; the lookup columns indexed (the
  // backup lists match inside the client list text, hence trigrams).
  const std::string fill = fmt::format(
      "SET search_path TO app;"
      "DELETE FROM res_obj; DELETE FROM backup_rule; DELETE FROM recovery_rule;"
      "DELETE FROM fsp_backup_rule; DELETE FROM fsp_recovery_rule; DELETE FROM schedule_svr;"
      "INSERT INTO res_obj (obj_uuid, obj_name, obj_type, obj_subtype, config_addr, config_port, proxy_switch, is_ssl)"
      " SELECT 'node-' || i, 'node ' || i, 0, 0, '10.0.' || (i / 250) || '.' || (i % 250), 26821, 0, 0"
      " FROM generate_series(1, {0}) i;"
      "INSERT INTO backup_rule (task_uuid, group_uuid, is_duplicate, wk_data_type, client_list, status)"
      " SELECT 'bk-' || i, 'g-' || i, 0, 0, 'node-' || i, 'RUNNING' FROM generate_series(1, {0}) i;"
      "INSERT INTO recovery_rule (task_uuid, group_uuid, wk_uuid, status)"
      " SELECT 'rc-' || i, 'g-' || i, 'node-' || i, 'RUNNING' FROM generate_series(1, {0}) i;"
      "INSERT INTO fsp_backup_rule (rule_uuid, group_uuid, is_duplicate, client_list, status)"
      " SELECT 'fb-' || i, 'g-' || i, 0, 'node-' || i, 'RUNNING' FROM generate_series(1, {0}) i;"
      "INSERT INTO fsp_recovery_rule (rule_uuid, wk_uuid, status)"
      " SELECT 'fr-' || i, 'node-' || i, 'RUNNING' FROM generate_series(1, {0}) i;"
      "CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA app;"
      "CREATE INDEX IF NOT EXISTS bk_clients ON backup_rule USING gin (client_list app.gin_trgm_ops);"
      "CREATE INDEX IF NOT EXISTS fb_clients ON fsp_backup_rule USING gin (client_list app.gin_trgm_ops);"
      "CREATE INDEX IF NOT EXISTS rc_wk ON recovery_rule (wk_uuid);"
      "CREATE INDEX IF NOT EXISTS fr_wk ON fsp_recovery_rule (wk_uuid);"
      "ANALYZE;",
      resources);
  if (auto r = pg->Psql(fill, (*db)->DbName()); r.exitCode != 0) {
    std::fprintf(stderr, "fill: %s\n", r.output.c_str());
    return 1;
  }

  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("ordanix-plan-bench-{}", ::getpid());
  std::filesystem::create_directories(dir + "/cron");
  std::ofstream(dir + "/cron/index.php") << "<?php\n";
  config::Config c = (*db)->Settings();
  c.Cron.EndpointDir = dir + "/cron";
  c.Cron.StateTaskInterval = 9;
  c.Cron.MaxStartUpTime = 0;  // the smallest pause per new plan (10 ms bound)
  c.DB.MaxConn = std::max<int64_t>(c.DB.MaxConn, tenants);
  c.DB.MaxIdle = std::max<int64_t>(c.DB.MaxIdle, tenants);
  config::Publish(c);
  log::SetForTesting(log::NewLogger("ordanix", log::Level::Error, log::Rotation{.file = dir + "/ordanix.log"}, false, true));

  auto engine = models::initDB((*db)->DbName());
  if (!engine) {
    std::fprintf(stderr, "initDB failed\n");
    return 1;
  }
  models::DBDriver driver(engine);

  // One scheduler per tenant (not started): plans keyed by resource stay apart.
  std::vector<std::unique_ptr<cronctl::Scheduler>> scheds;
  std::vector<std::unique_ptr<cronctl::Planner>> planners;
  for (int t = 0; t < tenants; ++t) {
    scheds.push_back(std::make_unique<cronctl::Scheduler>(std::make_shared<cronctl::SharedState>()));
    planners.push_back(std::make_unique<cronctl::Planner>(*scheds.back()));
  }
  // The passes of the first `k` tenants at once; seconds per tenant.
  auto pass = [&](int k) {
    std::vector<double> secs(k);
    std::vector<std::thread> ts;
    for (int t = 0; t < k; ++t) {
      ts.emplace_back([&, t] {
        const auto t0 = std::chrono::steady_clock::now();
        planners[t]->updateSchedulePlan(driver, "cc-" + std::to_string(t));
        secs[t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
    }
    for (auto& t : ts) t.join();
    return secs;
  };

  // The reference: the same four lookups per node (and the resource read) by
  // one server-side loop, so only the engine's own work is in it.
  auto reference = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pg->Psql(fmt::format(
        "SET search_path TO app; DO $$ DECLARE r record; n int; BEGIN"
        " PERFORM count(*) FROM res_obj;"
        " FOR r IN SELECT obj_uuid FROM res_obj LOOP"
        "  SELECT count(*) INTO n FROM backup_rule WHERE client_list LIKE '%' || r.obj_uuid || '%';"
        "  SELECT count(*) INTO n FROM recovery_rule WHERE wk_uuid = r.obj_uuid;"
        "  SELECT count(*) INTO n FROM fsp_backup_rule WHERE client_list LIKE '%' || r.obj_uuid || '%';"
        "  SELECT count(*) INTO n FROM fsp_recovery_rule WHERE wk_uuid = r.obj_uuid;"
        " END LOOP; END $$;"),
        (*db)->DbName());
    if (r.exitCode != 0) std::fprintf(stderr, "reference: %s\n", r.output.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  // The same four lists per node as the pass reads them, but one statement and
  // one round trip at a time (the single-list operations), for one tenant.
  auto singles = [&] {
    auto rows = driver.GetAllRes();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t rules = 0;
    for (const auto& r : rows) {
      rules += driver.GetBackupRuleList(r.ObjUUID).size() + driver.GetRecoveryRuleList(r.ObjUUID).size() +
               driver.GetFspBackupRuleList(r.ObjUUID).size() + driver.GetFspRecoveryRuleList(r.ObjUUID).size();
    }
    if (rules == 0) std::fprintf(stderr, "singles: no rules read\n");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };

  auto first = pass(tenants);
  std::size_t plans = 0;
  for (auto& s : scheds) plans += s->Plans();
  std::printf("first pass (new plans, random spread of up to 10 ms each included): median %.2fs max %.2fs, plans %zu\n",
              Median(first), Max(first), plans);
  std::vector<double> med, mx, ref, alone, single;
  for (int i = 0; i < passes; ++i) {
    // Interleaved: the references, one tenant alone, then all tenants at once.
    ref.push_back(reference());
    single.push_back(singles());
    alone.push_back(pass(1)[0]);
    auto s = pass(tenants);
    med.push_back(Median(s));
    mx.push_back(Max(s));
  }
  std::printf(
      "refresh pass, %d tenants at once, %d resources each, 4 rule reads per node: median %.3fs, slowest tenant %.3fs "
      "(goal < 1 s); one tenant alone %.3fs; reference (one tenant's lookups in one server-side loop) %.3fs, "
      "ratio alone/reference %.2f; the same lists read one statement per round trip: %.3fs\n",
      tenants, resources, Median(med), Median(mx), Median(alone), Median(ref), Median(alone) / Median(ref),
      Median(single));
  planners.clear();
  scheds.clear();
  log::SetForTesting(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
