// The status page over real HTTP on a free loopback port: hostile values shown
// as text, one document that loads nothing from elsewhere, the counts of the
// last hour from the registry's families, reachability of a real PostgreSQL and
// real Redis servers (cached between reloads), the lock's health, and the page
// rendered by headless Chromium (a screenshot and the DOM read back).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "common/own_metrics.h"
#include "config/config.h"
#include "log/logger.h"
#include "services/serve.h"
#include "services/status_page.h"
#include "support/http_client.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace ordanix::services::status {
namespace {

using testing::HttpGet;

// A value that must stay text wherever it lands (element content, attribute, title).
const std::string kHostileTenant = "<script>document.title='pwned'</script> & \"co\"";
const std::string kHostileError = "disk \"full\" & <img src=x onerror=\"document.title='pwned2'\">";

std::string section(const std::string& html, const std::string& id) {
  auto at = html.find("<section id=\"" + id + "\">");
  if (at == std::string::npos) return "";
  auto end = html.find("</section>", at);
  return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The count shown in the row of `outcome` in a section's table, or -1.
long long rowCount(const std::string& sec, const std::string& outcome) {
  std::smatch m;
  std::regex re(std::regex_replace(outcome, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                R"(</td><td class="n">(\d+)</td>)");
  if (!std::regex_search(sec, m, re)) return -1;
  return std::stoll(m[1]);
}

PageOptions pageOn(metrics::Registry& reg, std::chrono::milliseconds cachedFor = std::chrono::seconds(5)) {
  PageOptions o;
  o.registry = &reg;
  o.checksCachedFor = cachedFor;
  return o;
}

Sources tenantsOnly(std::function<std::optional<std::vector<TenantView>>()> tenants) {
  Sources s;
  s.tenants = std::move(tenants);
  return s;
}

Sources fixedChecks() {
  Sources fixed;
  fixed.database = [](const Ctx&) { return CheckView{"db", true, "ok"}; };
  fixed.redis = [](const Ctx&) { return std::vector<CheckView>{}; };
  fixed.lock = [](const Ctx&) { return LockView{"redis", {}, true}; };
  return fixed;
}

config::Config baseConfig() {
  config::Config c;
  c.DB.Driver = "postgres";
  c.DB.Host = "127.0.0.1";
  c.DB.Port = testing::FreePort();  // nothing listens there unless a test says so
  return c;
}

TEST(StatusEscape, EveryMarkupCharacterBecomesAnEntity) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain tenant", "plain tenant"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"&amp; already", "&amp;amp; already"},
      {"租户 é", "租户 é"},
      {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

class StatusHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Rotation r;
    r.file = dir_ / "ordanix.log";
    log::SetForTesting(log::NewLogger("ordanix", log::Level::Info, r, false, true));
    config::Publish(baseConfig());
    SetSources(tenantsOnly([] {
      return std::optional<std::vector<TenantView>>({{kHostileTenant, "cc-1"}, {"second tenant", "cc-2"}});
    }));
    log::L().Error("[cronIndex] run failed", log::String("error", kHostileError), log::Int("tenant_id", 7));
    auto o = ApiServerOptions();
    o.port = 0;
    api_ = std::make_unique<ApiServer>(o);
    ASSERT_TRUE(api_->Start());
  }
  void TearDown() override {
    api_.reset();
    SetSources(Sources{});
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(api_->Port()) + "/status"; }

  testing::TempDir dir_;
  std::unique_ptr<ApiServer> api_;
};

TEST_F(StatusHttp, OneSelfContainedDocumentWithHostileValuesAsText) {
  auto r = HttpGet(api_->Port(), "/status");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r->Header("content-security-policy").find("default-src 'none'"), std::string::npos);
  const std::string& html = r->body;

  // One document.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  auto occurrences = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto at = html.find(s); at != std::string::npos; at = html.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("<html"), 1u);
  EXPECT_EQ(occurrences("</html>"), 1u);
  // Nothing loaded or run from anywhere.
  for (const char* tag : {"<script", "<link", "<iframe", "<img", "<object", "<embed", "<base", "<form"})
    EXPECT_EQ(html.find(tag), std::string::npos) << tag;
  std::smatch ref;
  EXPECT_FALSE(std::regex_search(html, ref, std::regex(R"(<[a-zA-Z][^>]*\s(src|href|xlink:href|srcset|action)\s*=)")))
      << ref.str();
  for (const char* css : {"url(", "@import"}) EXPECT_EQ(html.find(css), std::string::npos) << css;

  // The hostile values show, escaped, where they belong.
  EXPECT_NE(section(html, "tenants").find(Escape(kHostileTenant)), std::string::npos);
  EXPECT_NE(section(html, "tenants").find("Tenants running (2)"), std::string::npos);
  auto errors = section(html, "errors");
  EXPECT_NE(errors.find("[cronIndex] run failed"), std::string::npos);
  EXPECT_NE(errors.find(Escape("error=" + kHostileError + " tenant_id=7")), std::string::npos) << errors;
}

TEST_F(StatusHttp, ServedBesideTheContainerWithoutItsFilters) {
  auto r = testing::Http(api_->Port(), testing::HttpCall("GET", "/status").Header("Origin", "http://elsewhere.test"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-encoding"), "");  // readable by any client, not gzip forced
  EXPECT_EQ(r->Header("access-control-allow-origin"), "");  // not for other origins to read
  EXPECT_NE(r->body.find("ordanix status"), std::string::npos);
  auto post = testing::HttpPost(api_->Port(), "/status", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);  // only GET serves the page; other methods get the container's answer
  // A container route still passes the filters.
  auto up = HttpGet(api_->Port(), "/v2/uptime");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Header("content-encoding"), "gzip");
  log::L().Sync();
  auto logged = testing::ReadFile(dir_ / "ordanix.log");
  EXPECT_EQ(logged.find("\"method\":\"GET\",\"url\":\"/status\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"url\":\"/v2/uptime\""), std::string::npos);
}

TEST_F(StatusHttp, SlowPageDoesNotHoldTheIoThreads) {
  // A page held open on its source must leave the quick routes answering:
  // it runs on a worker, not on the thread that reads connections.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> entered{false};
  SetSources(tenantsOnly([gate, &entered] {
    entered = true;
    gate.wait();
    return std::optional<std::vector<TenantView>>(std::vector<TenantView>{});
  }));
  std::vector<std::future<Result<testing::HttpReply>>> pages;
  for (std::size_t i = 0; i < kApiIoThreads; ++i)
    pages.push_back(std::async(std::launch::async, [this] { return HttpGet(api_->Port(), "/status"); }));
  for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(entered);
  for (std::size_t i = 0; i < 2 * kApiIoThreads; ++i) {
    auto up = testing::Http(api_->Port(), testing::HttpCall("GET", "/uptime").Timeout(std::chrono::seconds(20)));
    ASSERT_TRUE(up) << "uptime " << i << ": " << up.error().Text();
    EXPECT_EQ(up->status, 200);
  }
  release.set_value();
  for (auto& p : pages) {
    auto r = p.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Counts of the last hour come from the families, as differences from the
// first sample: what was counted before the page started is not shown.
TEST(StatusCounts, LastHourByOutcomeAndLateness) {
  config::Publish(baseConfig());
  metrics::Registry reg;
  auto& php = prometheus::BuildCounter().Name(std::string(kPhpRunsFamily)).Help("h").Register(reg.Families());
  auto& jobs = prometheus::BuildCounter().Name(std::string(kStateJobsFamily)).Help("h").Register(reg.Families());
  auto& lock = prometheus::BuildCounter().Name(std::string(kLockFamily)).Help("h").Register(reg.Families());
  auto& late = prometheus::BuildHistogram().Name(std::string(kLatenessFamily)).Help("h").Register(reg.Families());
  auto& lateness = late.Add({}, prometheus::Histogram::BucketBoundaries{0.1, 0.5, 1, 5});
  php.Add({{"job", "index"}, {"outcome", "ran"}}).Increment(5);  // before the page: not shown
  php.Add({{"job", "index"}, {"outcome", "failed"}});

  auto opts = pageOn(reg);
  opts.sources = fixedChecks();
  StatusPage page(opts);
  page.SampleNow();
  php.Add({{"job", "index"}, {"outcome", "ran"}}).Increment(3);
  php.Add({{"job", "scheduler"}, {"outcome", "ran"}}).Increment(2);  // jobs summed per outcome
  php.Add({{"job", "index"}, {"outcome", "skipped_lock"}}).Increment(4);
  page.SampleNow();
  jobs.Add({{"outcome", "ok"}}).Increment(6);
  jobs.Add({{"outcome", "failed"}}).Increment(1);
  lock.Add({{"backend", "redis"}, {"outcome", "acquired"}}).Increment(9);
  for (double v : {0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05,
                   0.05, 0.05, 0.05, 3.0})
    lateness.Observe(v);

  prometheus::BuildGauge().Name(std::string(kTenantsFamily)).Help("h").Register(reg.Families()).Add({}).Set(3);

  std::string html = page.Render();
  // No source of names: the count from the gauge.
  EXPECT_NE(section(html, "tenants").find("Tenants running (3)"), std::string::npos) << section(html, "tenants");
  auto phpSec = section(html, "php");
  EXPECT_EQ(rowCount(phpSec, "ran"), 5);
  EXPECT_EQ(rowCount(phpSec, "skipped_lock"), 4);
  EXPECT_EQ(rowCount(phpSec, "failed"), 0);
  EXPECT_NE(phpSec.find("<svg"), std::string::npos);
  auto jobSec = section(html, "jobs");
  EXPECT_EQ(rowCount(jobSec, "ok"), 6);
  EXPECT_EQ(rowCount(jobSec, "failed"), 1);
  EXPECT_EQ(rowCount(section(html, "lock"), "redis acquired"), 9);
  auto lat = section(html, "lateness");
  // 20 starts, mean (19 * 0.05 + 3) / 20 = 0.1975 s; 95 % of them within 0.1 s.
  EXPECT_NE(lat.find("20 starts, mean 198 ms, 95th percentile &le; 100 ms"), std::string::npos) << lat;
  EXPECT_NE(lat.find("<svg"), std::string::npos);
}

// Without a registry of its own the page reads what the daemon's modules count.
TEST(StatusCounts, ReadsTheDaemonsOwnMetrics) {
  config::Publish(baseConfig());
  PageOptions opts;
  opts.sources = fixedChecks();
  StatusPage page(opts);
  page.SampleNow();
  metrics::CountPhpRun("index", metrics::PhpRunOutcome::kFailed, std::chrono::milliseconds(20));
  metrics::CountPhpRun("index", metrics::PhpRunOutcome::kFailed, std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) metrics::CountStateJob(metrics::StateJobOutcome::kRan);
  metrics::CountLock(metrics::LockBackend::kRedlock, metrics::LockOutcome::kBusy);
  metrics::ObserveStateJobLateness(std::chrono::seconds(2));
  auto html = page.Render();
  EXPECT_EQ(rowCount(section(html, "php"), std::string(metrics::Label(metrics::PhpRunOutcome::kFailed))), 2);
  EXPECT_EQ(rowCount(section(html, "jobs"), std::string(metrics::Label(metrics::StateJobOutcome::kRan))), 3);
  EXPECT_EQ(rowCount(section(html, "lock"), std::string(metrics::Label(metrics::LockBackend::kRedlock)) + " " +
                                                std::string(metrics::Label(metrics::LockOutcome::kBusy))),
            1);
  EXPECT_NE(section(html, "lateness").find("1 starts, mean 2.00 s"), std::string::npos) << section(html, "lateness");
}

TEST(StatusCounts, NoCountsSaySo) {
  config::Publish(baseConfig());
  metrics::Registry reg;
  StatusPage page(pageOn(reg));
  ASSERT_TRUE(page.Start());
  std::string html = page.Render();
  EXPECT_NE(section(html, "php").find("No counts yet."), std::string::npos);
  EXPECT_NE(section(html, "lateness").find("No state job started"), std::string::npos);
  EXPECT_NE(section(html, "tenants").find("not running"), std::string::npos);
  EXPECT_NE(section(html, "lock").find("none (standalone)"), std::string::npos);
  EXPECT_NE(section(html, "reach").find("not used in standalone mode"), std::string::npos);
  page.Stop();
}

std::string reachRow(const std::string& html, const std::string& target) {
  auto sec = section(html, "reach") + section(html, "lock");
  auto at = sec.find("<td>" + target + "</td>");
  if (at == std::string::npos) return "";
  return sec.substr(at, sec.find("</tr>", at) - at);
}

TEST(StatusReach, RealDatabaseAndRedisCachedBetweenReloads) {
  ORDANIX_SKIP_IF_MISSING(testsupport::PgServer::Missing());
  ORDANIX_REQUIRE_REDIS();
  auto pg = testsupport::PgServer::Start();
  ASSERT_TRUE(pg) << pg.error();
  testing::RedisServer rs;
  ASSERT_TRUE(rs.Ok()) << rs.Problem();
  auto c = baseConfig();
  c.DB.Port = (*pg)->port();
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redis";
  c.Redis.Host = "127.0.0.1";
  c.Redis.Port = rs.Port();
  c.Redis.Password = "";
  config::Publish(c);
  const std::string db = "postgres 127.0.0.1:" + std::to_string((*pg)->port());
  const std::string rd = "redis " + rs.Addr();

  metrics::Registry reg;
  StatusPage cached(pageOn(reg, std::chrono::minutes(10)));
  StatusPage fresh(pageOn(reg, std::chrono::milliseconds(0)));
  for (auto* p : {&cached, &fresh}) {
    auto html = p->Render();
    EXPECT_NE(reachRow(html, db).find("class=\"up\""), std::string::npos) << section(html, "reach");
    EXPECT_NE(reachRow(html, rd).find("class=\"up\""), std::string::npos) << section(html, "reach");
    EXPECT_NE(section(html, "lock").find("class=\"up\">healthy"), std::string::npos) << section(html, "lock");
  }
  ASSERT_TRUE((*pg)->Stop());
  rs.Stop();
  auto stale = cached.Render();  // within its cache time: no new checks
  EXPECT_NE(reachRow(stale, db).find("class=\"up\""), std::string::npos);
  auto now = fresh.Render();
  EXPECT_NE(reachRow(now, db).find("class=\"down\""), std::string::npos) << section(now, "reach");
  EXPECT_NE(reachRow(now, rd).find("class=\"down\""), std::string::npos) << section(now, "reach");
  EXPECT_NE(section(now, "lock").find("class=\"down\">unhealthy"), std::string::npos);
}

TEST(StatusReach, WrongRedisPasswordIsNotReachable) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServerOptions ro;
  ro.extraArgs = {"--requirepass", "right"};
  testing::RedisServer rs(ro);
  ASSERT_TRUE(rs.Ok()) << rs.Problem();
  metrics::Registry reg;
  StatusPage page(pageOn(reg, std::chrono::milliseconds(0)));
  auto c = baseConfig();
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redis";
  c.Redis.Host = "127.0.0.1";
  c.Redis.Port = rs.Port();
  c.Redis.User = "";
  for (auto [password, up] : {std::pair{"wrong", false}, std::pair{"right", true}}) {
    c.Redis.Password = password;
    config::Publish(c);
    auto row = reachRow(page.Render(), "redis " + rs.Addr());
    EXPECT_NE(row.find(up ? "class=\"up\"" : "class=\"down\""), std::string::npos) << password << ": " << row;
  }
}

TEST(StatusReach, RedlockHealthyWithAQuorum) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisGroup group(3);
  ASSERT_TRUE(group.Ok()) << group.Problem();
  auto c = baseConfig();
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redlock";
  c.Servers.Hosts = group.Hosts();
  c.Redis.Port = group.Port();
  c.Redis.Password = "";
  config::Publish(c);
  metrics::Registry reg;
  StatusPage page(pageOn(reg, std::chrono::milliseconds(0)));
  // Servers stopped one after another: 3 and 2 of 3 are a quorum, 1 and 0 are not.
  for (std::size_t stopped = 0; stopped <= 3; ++stopped) {
    if (stopped > 0) group.Server(stopped - 1).Stop();
    auto lock = section(page.Render(), "lock");
    bool healthy = stopped <= 1;
    EXPECT_NE(lock.find(healthy ? "class=\"up\">healthy" : "class=\"down\">unhealthy"), std::string::npos)
        << stopped << " stopped: " << lock;
    std::size_t downRows = 0;
    for (auto at = lock.find("<td class=\"down\">"); at != std::string::npos; at = lock.find("<td class=\"down\">", at + 1))
      ++downRows;
    EXPECT_EQ(downRows, stopped);
  }
}

TEST_F(StatusHttp, RenderedByHeadlessChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) {
    if (testing::InCi()) FAIL() << "chromium missing";
    GTEST_SKIP() << "chromium missing (scripts/install-deps.sh installs it)";
  }
  testing::TempDir profile;
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.Path()};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url());
    testing::RunOptions ro;
    ro.env = {{"HOME", profile.Path()}};
    ro.timeout = std::chrono::seconds(90);
    return testing::Run(argv, ro);
  };

  const std::string png = dir_ / "status.png";
  auto shot = run({"--window-size=1000,1600", "--screenshot=" + png});
  ASSERT_EQ(shot.status, 0) << shot.err;
  auto bytes = testing::ReadFile(png);
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  auto dom = run({"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  // No script ran: the title is the page's own.
  EXPECT_NE(dom.out.find("<title>ordanix status</title>"), std::string::npos) << dom.out.substr(0, 400);
  EXPECT_EQ(dom.out.find("pwned</title>"), std::string::npos);
  EXPECT_EQ(dom.out.find("pwned2</title>"), std::string::npos);
  // The hostile values are text nodes in the parsed document, no elements.
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  EXPECT_EQ(dom.out.find("<img"), std::string::npos);
  EXPECT_NE(dom.out.find("&lt;script&gt;document.title='pwned'&lt;/script&gt; &amp; \"co\""), std::string::npos);
  EXPECT_NE(dom.out.find("&lt;img src=x onerror=\"document.title='pwned2'\"&gt;"), std::string::npos);
  EXPECT_NE(dom.out.find("Tenants running (2)"), std::string::npos);
}

}  // namespace
}  // namespace ordanix::services::status
