// The exporter end to end, as registerCollector builds it from the
// configuration: real nginx (stub status) in front of real php-fpm (status
// page), real PostgreSQL stopped and started, the Python schedule-server peer
// over https, and the systemd mock on a private bus; /metrics scraped over
// HTTP and checked by promtool.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "config/decrypt_password.h"
#include "host/systemdctl.h"
#include "http/http_server.h"
#include "integration/host_bus/systemd_env.h"
#include "integration/metric/web_stack.h"
#include "services/exporter.h"
#include "support/http_client.h"
#include "support/pg_server.h"
#include "support/python_peer.h"
#include "support/rpc_listeners.h"
#include "support/server_process.h"
#include "unit/metric/exposition.h"

namespace ordanix::services {
namespace {

using metric::testing::Exposition;
using metric::testing::ParseExposition;
using testing::WebStack;
using testsupport::FreePort;

// /metrics of `registry` on a server of its own.
class Scraper {
 public:
  // The route is registered before Start, so a server that runs already has it. A constructor
  // cannot return a failure, so the outcome of Start is kept in started_ and each test asserts it
  // before scraping.
  explicit Scraper(const telemetry::Registry& registry) : server_(Options()) {
    server_.Handle("GET", "/metrics", MetricsHandler(registry));
    started_ = static_cast<bool>(server_.Start());
  }
  static http::HttpServerOptions Options() {
    http::HttpServerOptions o;
    // Port 0 leaves the choice to the system; Get therefore asks server_.Port() for the number.
    o.port = 0;
    // Kept above the 50 requests that the concurrency test sends at once, so that test stays below
    // this limit.
    o.maxInFlight = 64;
    return o;
  }
  bool started() const { return started_; }
  // Leaves last_ alone, so the concurrent test can call it from many threads. Scrape writes last_
  // without a lock and belongs on one thread.
  Result<testing::HttpReply> Get() const { return testing::HttpGet(server_.Port(), "/metrics"); }
  // Fetches through Get, checks status and content type, and parses the body. When the request
  // itself fails, the test is marked failed, an empty Exposition comes back and last_ keeps the
  // text of the scrape before.
  Exposition Scrape() const {
    auto r = Get();
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    last_ = r->body;
    return ParseExposition(r->body);
  }
  const std::string& LastText() const { return last_; }

 private:
  http::HttpServer server_;
  bool started_ = false;
  // Mutable because Scrape is const but remembers the raw text, which the promtool check and the
  // failure messages need.
  mutable std::string last_;
};

// Points the Api settings at nginx, through which both status pages are fetched. Tests without
// nginx pass a port where nothing listens.
config::Config BaseConfig(int nginxPort) {
  config::Config c;
  c.Api.Protocol = "http";
  c.Api.Server = "127.0.0.1";
  c.Api.Port = nginxPort;
  c.Api.Timeout = 3;
  c.DB.Driver = "nosuch";  // no engine unless a test sets a database
  return c;
}

// The mock's bus, for the systemd calls (no private socket there).
class BusScope {
 public:
  // Passes both results on: `missing` tells the caller to skip, while a failure without it is a
  // real one described by `error`.
  bool Start(std::string& error, bool& missing) { return bus_.Start(error, missing); }
  host::BusOptions Options() const {
    // Both addresses belong to the mock, so neither names the systemd of the host.
    return {.privateSocket = bus_.Dir() + "/no-private-socket", .systemBus = bus_.Address()};
  }

 private:
  testing::SystemdBus bus_;
};

// Remarks promtool may make: names the system fixes (counters without _total,
// the gauge phpfpm_processes_total).
void ExpectPromtoolClean(const std::string& text) {
  auto check = metric::testing::PromtoolCheck(text);
  // The return ends this helper alone; the calling test goes on with its later scrapes.
  if (!check.ran) {
    ORDANIX_SKIP_IF_MISSING(std::optional<std::string>("promtool is not installed"));
    return;
  }
  static const std::set<std::string> fixed = {
      "nginx_connections_accepted", "nginx_connections_handled",  "phpfpm_start_since",
      "phpfpm_listen_queue_max_connections", "phpfpm_active_max_processes", "phpfpm_processes_total"};
  std::istringstream in(check.output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Checked apart from the name, so a line with "error" fails even when it begins with a name
    // from the list.
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
    // A remark begins with the metric's name: "phpfpm_start_since counter metrics should ..."
    // gives "phpfpm_start_since". A line without a blank is taken whole and fails the lookup.
    const std::string name = line.substr(0, line.find(' '));
    EXPECT_TRUE(fixed.count(name)) << "lint remark on a name of ours: " << line;
  }
}

// Walks one registry through three states: both servers up, php-fpm stopped, nginx stopped as
// well. The counters are never reset in between, so the later expectations build on the earlier
// scrapes.
TEST(Exporter, StatusPagesThroughRealNginxAndPhpFpm) {
  ORDANIX_SKIP_IF_MISSING(WebStack::Missing());
  WebStack web;
  std::string error;
  ASSERT_TRUE(web.Start(error)) << error;
  BusScope bus;
  bool missing = false;
  // Two ways out: a missing bus skips the test, while any other failure passes nullopt to the
  // macro and goes on to FAIL.
  if (!bus.Start(error, missing)) {
    ORDANIX_SKIP_IF_MISSING(missing ? std::optional<std::string>(error) : std::nullopt);
    FAIL() << error;
  }
  // registerCollector is handed no settings as an argument, so the configuration has to be
  // published before it is called.
  config::Publish(BaseConfig(web.Port()));
  telemetry::Registry registry;
  registerCollector(registry, nullptr, bus.Options());
  Scraper scraper(registry);
  ASSERT_TRUE(scraper.started());

  auto e = scraper.Scrape();
  EXPECT_EQ(e.Get("nginx_up"), 1);
  EXPECT_GE(e.Get("nginx_connections_active").value_or(0), 1);  // the exporter's own
  // Lower bounds rather than exact values: the php-fpm fetch passes through the same nginx and may
  // overlap with the stub-status fetch.
  EXPECT_GE(e.Get("nginx_connections_writing").value_or(0), 1);
  EXPECT_GE(e.Get("nginx_connections_accepted").value_or(0), 1);
  EXPECT_GE(e.Get("nginx_http_requests_total").value_or(0), 1);
  EXPECT_EQ(e.Get("phpfpm_up"), 1);
  EXPECT_EQ(e.Get("phpfpm_scrape_failures_total"), 0);
  EXPECT_GE(e.Get("phpfpm_accepted_connections_total").value_or(0), 1);
  EXPECT_EQ(e.Get("phpfpm_processes_total"), 0);  // the plain page has no "processes"
  // Presence is all that is asked here; the queue length itself depends on the moment.
  EXPECT_EQ(e.Get("phpfpm_listen_queue_length_connections").has_value(), true);
  EXPECT_EQ(e.Get("ws_up"), 0);  // neither unit exists on the mock
  EXPECT_EQ(e.Get("proc_up"), 0);
  EXPECT_EQ(e.Get("db_up"), 0);
  EXPECT_EQ(e.Get("scheduleserver_up"), 0);  // no database: no schedule server, no labels
  // A scrape counts even when there is no schedule server to ask, so the counter is 1 while
  // scheduleserver_up is 0.
  EXPECT_EQ(e.Get("scheduleserver_scrapes_total"), 1);
  EXPECT_EQ(e.Get("etcd_up"), 0);
  ExpectPromtoolClean(scraper.LastText());

  // A second scrape sees the first one's requests.
  auto again = scraper.Scrape();
  // Strictly greater, because nginx counts the status requests themselves: each fetch of the stub
  // page raises the total that the next one reads.
  EXPECT_GT(again.Get("nginx_http_requests_total").value_or(0), e.Get("nginx_http_requests_total").value_or(0));

  // nginx keeps running, so this is a dead backend behind a working front: phpfpm_up must fall
  // while nginx_up stays 1.
  web.StopFpm();
  auto noFpm = scraper.Scrape();
  EXPECT_EQ(noFpm.Get("phpfpm_up"), 0);
  EXPECT_EQ(noFpm.Get("phpfpm_scrape_failures_total"), 1);
  // The other php-fpm metrics must vanish rather than repeat values from the last good scrape.
  EXPECT_EQ(noFpm.WithPrefix("phpfpm_"),
            (std::vector<std::string>{"phpfpm_scrape_failures_total", "phpfpm_up"}));
  EXPECT_EQ(noFpm.Get("nginx_up"), 1);

  web.StopNginx();
  auto noNginx = scraper.Scrape();
  EXPECT_EQ(noNginx.WithPrefix("nginx_"), std::vector<std::string>{"nginx_up"});
  EXPECT_EQ(noNginx.Get("nginx_up"), 0);
  // One failure came from the stopped php-fpm and the second from this scrape, since the php-fpm
  // page is reached through nginx.
  EXPECT_EQ(noNginx.Get("phpfpm_scrape_failures_total"), 2);

  // The log is a file in the stack's directory, so it can still be read after nginx has stopped.
  const auto access = web.Access();
  // Three scrapes ran while nginx was up, each fetching two pages: 3 * 2 = 6. The fourth found no
  // nginx and left no line.
  EXPECT_GE(access.size(), 6u);
  for (const auto& line : access) {
    EXPECT_TRUE(line == "/resty_status|up-component-exporter/vdev" ||
                line == "/fpm_status?json|up-component-exporter/vdev")
        << line;
  }
}

TEST(Exporter, ConcurrentScrapesAllAnswerAndShareCollections) {
  ORDANIX_SKIP_IF_MISSING(WebStack::Missing());
  WebStack web;
  std::string error;
  ASSERT_TRUE(web.Start(error)) << error;
  config::Publish(BaseConfig(web.Port()));
  telemetry::Registry registry;
  registerCollector(registry);
  Scraper scraper(registry);
  ASSERT_TRUE(scraper.started());

  // nginx counts the requests it is writing when it writes its page: our
  // stub-status fetch, and the php-fpm fetch when the two collectors overlap.
  // A collector fetching twice at once would make it three.
  std::atomic<int> answered{0}, overlapped{0};
  {
    // The jthreads join when the vector is destroyed at the end of this block, so both counters
    // are final when they are read below.
    std::vector<std::jthread> scrapes;
    for (int i = 0; i < 50; ++i) {
      scrapes.emplace_back([&] {
        auto r = scraper.Get();
        // A bad reply returns before the increment, so it shows up as fewer than 50 answered.
        if (!r || r->status != 200 || r->body.find("nginx_up 1") == std::string::npos) return;
        ++answered;
        auto writing = ParseExposition(r->body).Get("nginx_connections_writing");
        // A missing value counts as a violation too, so a page without the metric cannot pass
        // unnoticed.
        if (!writing || *writing < 1 || *writing > 2) ++overlapped;
      });
    }
  }
  EXPECT_EQ(answered.load(), 50);
  EXPECT_EQ(overlapped.load(), 0);
  // Overlapping scrapes share a collection: fewer collections than scrapes,
  // each counted once under the collector's lock.
  auto total = scraper.Scrape().Get("db_scrapes_total").value_or(0);
  // The scrape just made runs alone and adds one collection, and the 50 before it made at least
  // one, hence 2. Without sharing the total would be 50 + 1 = 51, so a smaller number shows that
  // some scrapes shared.
  EXPECT_GE(total, 2);
  EXPECT_LT(total, 51);
}

// Gives each test a PostgreSQL server of its own with the schema loaded into "console"; the tests
// insert the rows they need. A skip or fatal failure in SetUp keeps the test body from running.
class ExporterWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ORDANIX_SKIP_IF_MISSING(testsupport::PgServer::Missing());
    auto pg = testsupport::PgServer::Start();
    ASSERT_TRUE(pg) << pg.error();
    pg_ = std::move(*pg);
    ASSERT_EQ(pg_->Psql("CREATE DATABASE console").exitCode, 0);
    auto schema = pg_->PsqlFile(testsupport::SourcePath("tests/fixtures/schema/console.sql"), "console");
    ASSERT_EQ(schema.exitCode, 0) << schema.output;
  }
  // Reads pg_, so it is valid only after SetUp succeeded. Each call asks for a free port again, so
  // two results may differ in Api.Port.
  config::Config Settings() const {
    config::Config c = BaseConfig(FreePort());  // nothing listens there
    c.DB.Driver = "postgres";
    c.DB.Host = "127.0.0.1";
    c.DB.Port = pg_->port();
    c.DB.User = pg_->user();
    c.DB.Password = pg_->password();
    c.DB.DBName = "console";
    c.DB.SSL = false;
    return c;
  }
  std::unique_ptr<testsupport::PgServer> pg_;
};

TEST_F(ExporterWithDatabase, DbCountsThroughOutageAndRecovery) {
  config::Publish(Settings());
  telemetry::Registry registry;
  registerCollector(registry);
  Scraper scraper(registry);
  ASSERT_TRUE(scraper.started());

  // Stopped after registerCollector, so the outage meets a collector that was built while the
  // database was up.
  ASSERT_TRUE(pg_->Stop());
  // The scrapes run one after another and cannot share a collection, which makes the count exactly
  // 3. LastText then holds the third.
  for (int i = 0; i < 3; ++i) scraper.Scrape();
  auto down = ParseExposition(scraper.LastText());
  EXPECT_EQ(down.Get("db_up"), 0);
  EXPECT_EQ(down.Get("db_scrapes_total"), 3);
  EXPECT_EQ(down.Get("db_scrape_failures_total"), 3);
  EXPECT_EQ(down.Get("db_last_scrape_error"), 1);
  // The status pages are down as well; the schedule server was not configured.
  EXPECT_EQ(down.WithPrefix("nginx_"), std::vector<std::string>{"nginx_up"});
  EXPECT_EQ(down.Get("scheduleserver_up"), 0);

  // Neither the configuration nor the collector is renewed, so recovery has to come from the
  // existing ones.
  ASSERT_TRUE(pg_->Restart());
  auto up = scraper.Scrape();
  EXPECT_EQ(up.Get("db_up"), 1);
  EXPECT_EQ(up.Get("db_scrapes_total"), 4);
  // The failure counter keeps its 3 while the scrape counter moves to 4; only
  // db_last_scrape_error, which describes the latest scrape, returns to 0.
  EXPECT_EQ(up.Get("db_scrape_failures_total"), 3);
  EXPECT_EQ(up.Get("db_last_scrape_error"), 0);
}

// Follows a token through its life: the stored one is turned down, a new one is fetched within the
// same scrape, and later scrapes use the new one.
TEST_F(ExporterWithDatabase, ScheduleServerWithLabelsAndTokenRefresh) {
  testsupport::ScopedTempDir certDir("ordanix-exporter-cert");
  std::string cert, key, error;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(certDir.Path(), cert, key, error)) << error;
  testsupport::PythonPeer peer(testsupport::SourcePath("tests/fixtures/rpc_peers/xmlrpc_peer.py"),
                               {"--cert", cert, "--key", key});
  ASSERT_TRUE(peer.Start(error)) << error;
  // Status calls are answered in sequence: the first gets the integer, which sets off the token
  // refresh, and the next gets the status text. That text is JSON inside a JSON string, hence the
  // doubled escaping.
  peer.WriteFile("behaviour.json", R"({
    "schedule.sched_status": {"seq": [{"int": -1011112119},
      {"string": "{\"code\":0,\"name\":\"sched\",\"data\":[{\"status\":true,\"pid\":\"4711\",\"etcd_status\":\"ONLINE\"}]}"}]},
    "rpc.getPublicKey": {"string": "{\"error\":0,\"publicKey\":\"k\"}"},
    "rpc.node_os_auth": {"string": "{\"code\":0,\"token\":\"tok-new\"}"}})");
  const std::string port = std::to_string(peer.Port());
  // Both rows carry the peer's address and port. The stored token is the one that the first status
  // call must send.
  ASSERT_EQ(pg_->Psql("INSERT INTO schedule_svr VALUES ('127.0.0.1', " + port + ", 'admin', 'os-secret');"
                      "INSERT INTO ip_token VALUES ('127.0.0.1', " + port + ", 5, 'u', '', 'tok-old');"
                      "INSERT INTO sys_config VALUES (1, 'cc_uuid', 'cc-1234');",
                      "console")
                .exitCode,
            0);
  config::Publish(Settings());
  telemetry::Registry registry;
  ::testing::internal::CaptureStdout();
  // The credentials are read and decrypted during this call, not at a scrape, so the rows must be
  // in place before it and stdout is captured around it.
  registerCollector(registry);
  std::string printed;  // the decryption lines among the database's own
  {
    std::istringstream out(::testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);)
      if (line.starts_with("error: ")) printed += line + "\n";
  }
  Scraper scraper(registry);
  ASSERT_TRUE(scraper.started());
  // The stored texts are plain, so neither decrypts; both are used as read.
  auto pwd = config::AESDecryptPassword(Settings(), "os-secret");
  auto tok = config::AESDecryptPassword(Settings(), "tok-old");
  ASSERT_FALSE(pwd);
  ASSERT_FALSE(tok);
  // The expected wording comes from decrypting the same two texts above, so the test follows the
  // real error messages. The order matters as well: password first, then token.
  EXPECT_EQ(printed, "error: Failed to decrypt schedule svr pwd, err:  " + pwd.error().Text() +
                         "\nerror: Failed to decrypt schedule svr token, err:  " + tok.error().Text() + "\n");

  // The uuid comes from the sys_config row and the address from the schedule_svr row.
  const std::string labels = "{cc_uuid=\"cc-1234\",rpc_ip=\"127.0.0.1\"}";
  auto e = scraper.Scrape();
  EXPECT_EQ(e.Get("scheduleserver_up" + labels), 1) << scraper.LastText();
  // The peer sends the pid as the string "4711"; the metric carries it as a number.
  EXPECT_EQ(e.Get("scheduleserver_pid" + labels), 4711);
  EXPECT_EQ(e.Get("etcd_up" + labels), 1);
  // The refused call and its repeat belong to one scrape, which counts once and not as a failure.
  EXPECT_EQ(e.Get("scheduleserver_scrapes_total" + labels), 1);
  EXPECT_EQ(e.Get("scheduleserver_scrape_failures_total" + labels), 0);
  EXPECT_EQ(e.Get("db_up"), 1);  // labels only on the schedule-server metrics

  // The refresh made exactly one more status call, with the new token; the next
  // scrape starts with it.
  scraper.Scrape();
  std::vector<std::string> tokens;
  std::istringstream calls(peer.ReadFile("calls.jsonl"));
  // The logged parameters hold JSON as an escaped string, so the quotes appear with a backslash:
  // \"token\": \"tok-old\". The group takes everything up to the next backslash, here tok-old.
  const std::regex token(R"re(\\"token\\":\s*\\"([^\\]*)\\")re");
  for (std::string line; std::getline(calls, line);) {
    if (line.find("\"schedule.sched_status\"") == std::string::npos) continue;
    std::smatch m;
    // A status call without a token still takes its place in the list as "?", so it breaks the
    // comparison instead of disappearing.
    tokens.push_back(std::regex_search(line, m, token) ? m[1].str() : "?");
  }
  // The first scrape made two calls, tok-old and then tok-new; the second scrape made one.
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok-old", "tok-new", "tok-new"}));

  // An unreachable server: zeros, and no failure counted.
  peer.Stop();
  auto gone = scraper.Scrape();
  EXPECT_EQ(gone.Get("scheduleserver_up" + labels), 0);
  EXPECT_EQ(gone.Get("scheduleserver_scrape_failures_total" + labels), 0);
  // Two scrapes before the peer stopped and this one; the total grows although no answer came.
  EXPECT_EQ(gone.Get("scheduleserver_scrapes_total" + labels), 3);
  ExpectPromtoolClean(scraper.LastText());
}

// A schedule_svr row exists, but its user and password and the token are empty and no cc_uuid is
// stored. The metrics must then appear once each under their bare names, with value 0 for the up
// gauges.
TEST_F(ExporterWithDatabase, ScheduleServerRowWithoutCredentialsHasNoLabels) {
  ASSERT_EQ(pg_->Psql("INSERT INTO schedule_svr VALUES ('10.9.9.9', 1, '', '');"
                      "INSERT INTO ip_token VALUES ('10.9.9.9', 1, 5, '', '', '');",
                      "console")
                .exitCode,
            0);
  config::Publish(Settings());
  telemetry::Registry registry;
  registerCollector(registry);
  Scraper scraper(registry);
  ASSERT_TRUE(scraper.started());
  auto e = scraper.Scrape();
  EXPECT_EQ(e.WithPrefix("scheduleserver_"),
            (std::vector<std::string>{"scheduleserver_pid", "scheduleserver_scrape_failures_total",
                                      "scheduleserver_scrapes_total", "scheduleserver_up"}));
  EXPECT_EQ(e.Get("scheduleserver_up"), 0);
  EXPECT_EQ(e.Get("etcd_up"), 0);
}

}  // namespace
}  // namespace ordanix::services
