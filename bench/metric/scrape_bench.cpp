// /metrics of the exporter against Debian's nginx and PostgreSQL exporters,
// side by side in one run on the same nginx (in front of php-fpm) and the same
// PostgreSQL, all on free loopback ports. Ours also reads php-fpm, the
// schedule-server peer (https) and the systemd mock's bus.
//
// Rounds alternate between the three so that load on a shared machine falls on
// all of them alike; the figures are medians and 99th percentiles of 200 scrapes
// each, and the goals are printed as ratios:
//   ours <= nginx exporter + postgres exporter (median and p99)
//   our nginx fetch alone <= 1.2 x the nginx exporter's scrape (median)
// Then 50 concurrent scrapes: every one must answer, and no collector may have
// fetched twice at once (nginx counts the requests it is writing: ours and at
// most the php-fpm fetch beside it).
//
//   build/bench/metric_scrape_bench [scrapes]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "config/config.h"
#include "host/systemdctl.h"
#include "http/http_server.h"
#include "integration/host_bus/systemd_env.h"
#include "integration/metric/web_stack.h"
#include "metric/client/api_client.h"
#include "metric/client/db_client.h"
#include "metric/client/schedule_svr_client.h"
#include "models/db_driver.h"
#include "models/engine.h"
#include "services/exporter.h"
#include "support/http_client.h"
#include "support/pg_server.h"
#include "support/python_peer.h"
#include "support/rpc_listeners.h"

using namespace ordanix;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

struct Figures {
  double median = 0, p99 = 0;
};

Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))]};
}

// One scrape's time in ms; negative when it failed.
double Scrape(int port) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = testing::HttpGet(port, "/metrics");
  if (!r || r->status != 200) return -1;
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

bool WaitMetrics(int port) {
  for (int i = 0; i < 100; ++i) {
    if (Scrape(port) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int Die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string error;
  bool missing = false;

  testing::WebStack web;
  if (!web.Start(error)) return Die("web stack: " + error);
  auto pg = testsupport::PgServer::Start();
  if (!pg) return Die("postgres: " + pg.error());
  (void)(*pg)->Psql("CREATE DATABASE console");
  (void)(*pg)->PsqlFile(testsupport::SourcePath("tests/fixtures/schema/console.sql"), "console");

  testsupport::ScopedTempDir certDir("ordanix-bench-cert");
  std::string cert, key;
  if (!testsupport::MakeSelfSignedCert(certDir.Path(), cert, key, error)) return Die("cert: " + error);
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                               {"--cert", cert, "--key", key});
  if (!peer.Start(error)) return Die("peer: " + error);
  peer.WriteFile("behaviour.json",
                 R"({"schedule.sched_status": {"string": "{\"code\":0,\"name\":\"s\",\"data\":[{\"status\":true,\"pid\":\"1\",\"etcd_status\":\"ONLINE\"}]}"}})");
  const std::string peerPort = std::to_string(peer.Port());
  (void)(*pg)->Psql("INSERT INTO schedule_svr VALUES ('127.0.0.1', " + peerPort + ", 'admin', 'pw');"
                    "INSERT INTO ip_token VALUES ('127.0.0.1', " + peerPort + ", 5, 'u', '', 'tok');"
                    "INSERT INTO sys_config VALUES (1, 'cc_uuid', 'cc-bench');", "console");

  testing::SystemdBus bus;
  if (!bus.Start(error, missing)) return Die("bus: " + error);
  const host::BusOptions busOptions{.privateSocket = bus.Dir() + "/none", .systemBus = bus.Address()};

  config::Config cfg;
  cfg.Api.Protocol = "http";
  cfg.Api.Server = "127.0.0.1";
  cfg.Api.Port = web.Port();
  cfg.DB.Host = "127.0.0.1";
  cfg.DB.Port = (*pg)->port();
  cfg.DB.User = (*pg)->user();
  cfg.DB.Password = (*pg)->password();
  cfg.DB.DBName = "console";
  cfg.DB.SSL = false;
  config::Publish(cfg);
  telemetry::Registry registry(/*withProcessMetrics=*/true);
  services::registerCollector(registry, nullptr, busOptions);
  http::HttpServerOptions options;
  options.port = 0;
  options.maxInFlight = 64;
  http::HttpServer ours(options);
  ours.Handle("GET", "/metrics", services::MetricsHandler(registry));
  if (!ours.Start()) return Die("our server did not start");

  // Debian's exporters on free ports against the same servers.
  const int nginxExpPort = testsupport::FreePort();
  const int pgExpPort = testsupport::FreePort();
  testsupport::TempDir logs("ordanix-bench-exp");
  testsupport::BackgroundProcess nginxExp, pgExp;
  const std::string stubUri = "http://127.0.0.1:" + std::to_string(web.Port()) + "/resty_status";
  if (!nginxExp.Start({"/usr/bin/prometheus-nginx-exporter", "-nginx.scrape-uri", stubUri, "-web.listen-address",
                       "127.0.0.1:" + std::to_string(nginxExpPort)},
                      logs.path() + "/nginx-exporter.log")) {
    return Die("prometheus-nginx-exporter did not start");
  }
  const std::string dsn = "postgresql://" + (*pg)->user() + ":" + (*pg)->password() + "@127.0.0.1:" +
                          std::to_string((*pg)->port()) + "/console?sslmode=disable";
  if (!pgExp.Start({"/usr/bin/env", "DATA_SOURCE_NAME=" + dsn, "/usr/bin/prometheus-postgres-exporter",
                    "--web.listen-address=127.0.0.1:" + std::to_string(pgExpPort)},
                   logs.path() + "/postgres-exporter.log")) {
    return Die("prometheus-postgres-exporter did not start");
  }
  if (!WaitMetrics(nginxExpPort) || !WaitMetrics(pgExpPort) || !WaitMetrics(ours.Port())) {
    return Die("an exporter does not answer");
  }

  auto nginxHttp = std::make_shared<metric::client::HttpClient>(
      std::make_shared<metric::client::userAgentRoundTripper>(std::make_shared<metric::client::CurlTransport>(),
                                                              "up-component-exporter/vdev"),
      std::chrono::seconds(15));
  metric::client::NginxClient nginxFetch({nginxHttp, stubUri});

  // Each collector's own fetch, timed beside the scrapes, to see which one sets
  // the scrape's time (they run in parallel).
  metric::client::FpmClient fpmFetch({nginxHttp, "http://127.0.0.1:" + std::to_string(web.Port()) + "/fpm_status"});
  auto engine = models::initDB(cfg.DB.DBName);
  if (!engine) return Die("no engine for the database fetch");
  metric::client::DbClient dbFetch(std::make_shared<const models::DBDriver>(engine));
  models::ScheduleSvr svr;
  svr.RpcAddr = "127.0.0.1";
  svr.RpcPort = peer.Port();
  svr.Token.Store("tok");
  metric::client::ScheduleSvrClient schedFetch("cc-bench", svr, std::chrono::seconds(15));
  std::vector<double> tFpm, tDb, tSched;
  auto timed = [](std::vector<double>& into, auto fetch) {
    auto t0 = std::chrono::steady_clock::now();
    fetch();
    into.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  };

  std::vector<double> tOurs, tNginxExp, tPgExp, tFetch;
  int failures = 0;
  for (int i = 0; i < scrapes; ++i) {
    for (auto [port, into] : {std::pair{ours.Port(), &tOurs}, std::pair{nginxExpPort, &tNginxExp},
                              std::pair{pgExpPort, &tPgExp}}) {
      double t = Scrape(port);
      if (t < 0) ++failures; else into->push_back(t);
    }
    auto t0 = std::chrono::steady_clock::now();
    if (nginxFetch.GetStubStats()) tFetch.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    timed(tFpm, [&] { (void)fpmFetch.GetFpmStats(); });  // the time is what counts here
    timed(tDb, [&] { (void)dbFetch.GetDbStats(); });
    timed(tSched, [&] { (void)schedFetch.GetSchedStats(); });
  }
  const Figures o = Summarise(tOurs), n = Summarise(tNginxExp), p = Summarise(tPgExp), f = Summarise(tFetch);
  std::printf("scrapes per exporter: %d, failed: %d\n", scrapes, failures);
  std::printf("ours (nginx, php-fpm, db, 2 units, schedule server): median %.3f ms  p99 %.3f ms\n", o.median, o.p99);
  std::printf("prometheus-nginx-exporter:                           median %.3f ms  p99 %.3f ms\n", n.median, n.p99);
  std::printf("prometheus-postgres-exporter:                        median %.3f ms  p99 %.3f ms\n", p.median, p.p99);
  std::printf("our nginx fetch alone:                               median %.3f ms  p99 %.3f ms\n", f.median, f.p99);
  const Figures fp = Summarise(tFpm), db = Summarise(tDb), sc = Summarise(tSched);
  std::printf("fetches alone: php-fpm median %.3f / p99 %.3f ms, database ping %.3f / %.3f ms, "
              "schedule server %.3f / %.3f ms\n",
              fp.median, fp.p99, db.median, db.p99, sc.median, sc.p99);
  std::printf("ratio ours / (nginx + postgres exporters): median %.3f  p99 %.3f  (goal <= 1)\n",
              o.median / (n.median + p.median), o.p99 / (n.p99 + p.p99));
  std::printf("ratio our nginx fetch / nginx exporter scrape: median %.3f  (goal <= 1.2)\n", f.median / n.median);

  // 50 at once: all answer; nginx never saw a collector's second fetch.
  std::atomic<int> answered{0}, overlapped{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        auto r = testing::HttpGet(ours.Port(), "/metrics");
        if (!r || r->status != 200) return;
        ++answered;
        // Our stub-status fetch, plus the php-fpm fetch when the two overlap.
        size_t at = r->body.find("\nnginx_connections_writing ");
        double writing = at == std::string::npos ? 0 : std::atof(r->body.c_str() + at + 27);
        if (writing < 1 || writing > 2) ++overlapped;
      });
    }
  }
  std::printf("50 concurrent scrapes: %d answered, %d saw more than one nginx fetch at once\n", answered.load(),
              overlapped.load());
  return answered.load() == 50 && overlapped.load() == 0 && failures == 0 ? 0 : 2;
}
