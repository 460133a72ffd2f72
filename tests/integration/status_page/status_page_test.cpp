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

#include "config/config.h"
#include "cronctl/node_board.h"
#include "cronctl/own_metrics.h"
#include "log/logger.h"
#include "models/records.h"
#include "redis/lock_metrics.h"
#include "services/serve.h"
#include "services/status_page.h"
#include "support/http_client.h"
#include "support/pg_server.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "telemetry/own_metrics.h"

namespace ordanix::services::status {
namespace {

using testing::HttpGet;

// A value that must stay text wherever it lands (element content, attribute, title).
const std::string kHostileTenant = "<script>document.title='pwned'</script> & \"co\"";
// The title it would set differs from the one in kHostileTenant, so a check on the final title can
// tell which of the two values got through.
const std::string kHostileError = "disk \"full\" & <img src=x onerror=\"document.title='pwned2'\">";

// Gives the text from the section's opening tag up to, but not including, the first closing tag
// after it, so sections must not nest. A missing section gives an empty string: a check that
// something is present then fails, but a check that something is absent would pass.
std::string section(const std::string& html, const std::string& id) {
  auto at = html.find("<section id=\"" + id + "\">");
  if (at == std::string::npos) return "";
  auto end = html.find("</section>", at);
  return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The count shown in the row of `outcome` in a section's table, or -1.
long long rowCount(const std::string& sec, const std::string& outcome) {
  // The match holds iterators into `sec`, not copies, so it is read before the function returns.
  std::smatch m;
  // The outcome is a plain label, so its regex characters get a backslash first: "a.b" becomes
  // "a\.b" and matches only a real dot. In the replacement, $& stands for the matched character.
  std::regex re(std::regex_replace(outcome, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                R"(</td><td class="n">(\d+)</td>)");
  // A missing row gives -1 and a row showing zero gives 0, so tests can tell "counted nothing"
  // from "not listed".
  if (!std::regex_search(sec, m, re)) return -1;
  return std::stoll(m[1]);
}

// The page keeps a pointer to the registry, so `reg` must be declared before the page and outlive
// it. With a cache time of zero each Render checks the servers again; with the default, renders
// within five seconds may share one result.
PageOptions pageOn(telemetry::Registry& reg, std::chrono::milliseconds cachedFor = std::chrono::seconds(5)) {
  PageOptions o;
  o.registry = &reg;
  o.checksCachedFor = cachedFor;
  return o;
}

// Sets the tenant names alone. The database, Redis and lock sources stay unset, and the page then
// makes its own checks from the published configuration, as the StatusReach tests rely on.
Sources tenantsOnly(std::function<std::optional<std::vector<TenantView>>()> tenants) {
  Sources s;
  s.tenants = std::move(tenants);
  return s;
}

// Constant answers in place of the real checks, so a test about counts or nodes opens no
// connection and does not depend on the published configuration for them. Tenants and nodes stay
// unset; a test that needs them adds its own.
Sources fixedChecks() {
  Sources fixed;
  fixed.database = [](const Ctx&) { return CheckView{"db", true, "ok"}; };
  fixed.redis = [](const Ctx&) { return std::vector<CheckView>{}; };
  fixed.lock = [](const Ctx&) { return LockView{"redis", {}, true}; };
  return fixed;
}

// No cron mode is set here, which the page reports as standalone: no lock and no Redis. Tests of
// the distributed mode add the mode, the lock type and the servers on top.
config::Config baseConfig() {
  config::Config c;
  c.DB.Driver = "postgres";
  c.DB.Host = "127.0.0.1";
  c.DB.Port = testing::FreePort();  // nothing listens there unless a test says so
  return c;
}

// Escape does not look for entities already there, so "&amp;" turns into "&amp;amp;" and the
// reader sees exactly what was stored. Both kinds of quote are replaced, so the result also fits
// inside an attribute. Valid UTF-8 passes unchanged, while a byte that cannot be UTF-8, such as
// 0xFF, becomes U+FFFD, the three bytes EF BF BD.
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

// Runs the page inside a real ApiServer. Each test gets its own log directory, a newly published
// configuration and a server on its own port. Logger and configuration are process-wide, so SetUp
// sets both again before it starts the server.
class StatusHttp : public ::testing::Test {
 protected:
  // The order matters: the logger must be in place before the error is logged. The error comes
  // before any server exists, yet the page has to show it, so the error list must not depend on a
  // page being there at the time.
  void SetUp() override {
    log::Rotation r;
    r.file = dir_ / "ordanix.log";
    // The log goes to a file in the test's own directory, where
    // ServedBesideTheContainerWithoutItsFilters reads it back.
    log::SetForTesting(log::NewLogger("ordanix", log::Level::Info, r, false, true));
    config::Publish(baseConfig());
    log::L().Error("[cronIndex] run failed", log::String("error", kHostileError), log::Int("tenant_id", 7));
    // The lambda captures nothing and reads only namespace constants, so the server may call it
    // long after SetUp has returned.
    serve(tenantsOnly([] {
      return std::optional<std::vector<TenantView>>({{kHostileTenant, "cc-1"}, {"second tenant", "cc-2"}});
    }));
  }
  void TearDown() override { api_.reset(); }
  // The fixture's server, built anew with the page's `sources`.
  void serve(Sources sources) {
    // The old server is gone before the new one is built, so two never run at once. A test may
    // call this again to swap the sources; the port changes with it, so it must be read anew from
    // the server.
    api_.reset();
    auto o = ApiServerOptions();
    // Port 0 lets the system choose a free port. The real number is known only after Start,
    // through Port().
    o.port = 0;
    ApiServerDeps deps;
    deps.statusPage.sources = std::move(sources);
    api_ = std::make_unique<ApiServer>(o, std::move(deps));
    // ASSERT_ macros return from the enclosing function without a value, so this helper has to
    // return void. When it fails inside SetUp, GoogleTest does not run the test body.
    ASSERT_TRUE(api_->Start());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(api_->Port()) + "/status"; }

  // Declared before the server, so it is destroyed after it, and the log file's directory outlasts
  // the server that logs there.
  testing::TempDir dir_;
  std::unique_ptr<ApiServer> api_;
};

TEST_F(StatusHttp, OneSelfContainedDocumentWithHostileValuesAsText) {
  auto r = HttpGet(api_->Port(), "/status");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
  // With this policy a browser refuses to load anything the policy does not name, even if a
  // reference slipped into the markup. The checks below look at the markup itself.
  EXPECT_NE(r->Header("content-security-policy").find("default-src 'none'"), std::string::npos);
  const std::string& html = r->body;

  // One document.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  // Counts every position where the text starts, moving on one character after each hit.
  auto occurrences = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto at = html.find(s); at != std::string::npos; at = html.find(s, at + 1)) ++n;
    return n;
  };
  // Searched without the closing bracket, so attributes such as a language do not matter.
  EXPECT_EQ(occurrences("<html"), 1u);
  EXPECT_EQ(occurrences("</html>"), 1u);
  // Nothing loaded or run from anywhere.
  for (const char* tag : {"<script", "<link", "<iframe", "<img", "<object", "<embed", "<base", "<form"})
    EXPECT_EQ(html.find(tag), std::string::npos) << tag;
  std::smatch ref;
  // Links to the daemon's own paths load nothing; any other reference would.
  const std::string withoutOwnLinks = std::regex_replace(html, std::regex(R"(<a href="/[a-z][^"<>]*">)"), "<a>");
  // Looks for the attribute only within a tag, between "<" and the next ">". The hostile error
  // contains "src=x" too, but once escaped it has no "<" of its own and does not count as element
  // text.
  EXPECT_FALSE(std::regex_search(withoutOwnLinks, ref,
                                 std::regex(R"(<[a-zA-Z][^>]*\s(src|href|xlink:href|srcset|action)\s*=)")))
      << ref.str();
  for (const char* css : {"url(", "@import"}) EXPECT_EQ(html.find(css), std::string::npos) << css;

  // The hostile values show, escaped, where they belong.
  EXPECT_NE(section(html, "tenants").find(Escape(kHostileTenant)), std::string::npos);
  // The fixture's source returns two tenants, and the heading counts that list.
  EXPECT_NE(section(html, "tenants").find("Tenants running (2)"), std::string::npos);
  auto errors = section(html, "errors");
  EXPECT_NE(errors.find("[cronIndex] run failed"), std::string::npos);
  // Log fields are shown as name=value, joined by a space in the order they were logged. The whole
  // line is escaped in one go, which gives the same text as escaping its parts.
  EXPECT_NE(errors.find(Escape("error=" + kHostileError + " tenant_id=7")), std::string::npos) << errors;
}

// The page is reached past the container's filters for compression, cross-origin headers and the
// request log. The Origin header is sent so that a cross-origin filter, if it ran, would have
// something to answer.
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
  // Flushes the logger first; otherwise the request lines might not be in the file yet when it is
  // read.
  log::L().Sync();
  auto logged = testing::ReadFile(dir_ / "ordanix.log");
  // The method is part of the search because the POST above went to the container, which may well
  // log the same url.
  EXPECT_EQ(logged.find("\"method\":\"GET\",\"url\":\"/status\""), std::string::npos) << logged;
  // Shows that requests do get logged here, so the missing /status line above is not just the
  // result of an empty file.
  EXPECT_NE(logged.find("\"url\":\"/v2/uptime\""), std::string::npos);
}

TEST_F(StatusHttp, SlowPageDoesNotHoldTheIoThreads) {
  // A page held open on its source must leave the quick routes answering:
  // it runs on a worker, not on the thread that reads connections.
  std::promise<void> release;
  // A std::function needs a callable that can be copied, and several requests may wait at once. A
  // shared future allows both, and one set_value opens it for all of them.
  auto gate = release.get_future().share();
  std::atomic<bool> entered{false};
  // `entered` is captured by reference, so no request may still be in the source when the test's
  // locals go. Getting every page future at the end sees to that.
  serve(tenantsOnly([gate, &entered] {
    entered = true;
    gate.wait();
    return std::optional<std::vector<TenantView>>(std::vector<TenantView>{});
  }));
  std::vector<std::future<Result<testing::HttpReply>>> pages;
  // As many pages as there are I/O threads: if pages ran on those threads, the requests could take
  // up all of them and nothing would be left to answer /uptime.
  for (std::size_t i = 0; i < kApiIoThreads; ++i)
    pages.push_back(std::async(std::launch::async, [this] { return HttpGet(api_->Port(), "/status"); }));
  // Waits at most 2000 * 5 ms, about ten seconds, for a page to reach the source. Without that
  // proof the quick requests might be answered before any page was held, and the test would show
  // nothing.
  for (int i = 0; i < 2000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(entered);
  // The gate is still closed during this loop, so each answer arrives while a page is waiting. The
  // timeout turns a blocked server into a failed check instead of a test that hangs.
  for (std::size_t i = 0; i < 2 * kApiIoThreads; ++i) {
    auto up = testing::Http(api_->Port(), testing::HttpCall("GET", "/uptime").Timeout(std::chrono::seconds(20)));
    ASSERT_TRUE(up) << "uptime " << i << ": " << up.error().Text();
    EXPECT_EQ(up->status, 200);
  }
  // Opens the gate for the pages waiting now and for any that reach the source later, as the
  // shared state stays ready.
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
  // The registry is the test's own, so counts made elsewhere in the process cannot leak in. The
  // families use the page's own name constants, since the page finds them by name.
  config::Publish(baseConfig());
  telemetry::Registry reg;
  auto& php = prometheus::BuildCounter().Name(std::string(kPhpRunsFamily)).Help("h").Register(reg.Families());
  auto& jobs = prometheus::BuildCounter().Name(std::string(kStateJobsFamily)).Help("h").Register(reg.Families());
  auto& lock = prometheus::BuildCounter().Name(std::string(kLockFamily)).Help("h").Register(reg.Families());
  auto& late = prometheus::BuildHistogram().Name(std::string(kLatenessFamily)).Help("h").Register(reg.Families());
  // The page can place the percentile only at one of these upper bounds, so the choice of buckets
  // decides the text expected below.
  auto& lateness = late.Add({}, prometheus::Histogram::BucketBoundaries{0.1, 0.5, 1, 5});
  php.Add({{"job", "index"}, {"outcome", "ran"}}).Increment(5);  // before the page: not shown
  // Adding a series without incrementing it creates it at zero. That is why the row "failed" is
  // expected to show 0 rather than to be missing.
  php.Add({{"job", "index"}, {"outcome", "failed"}});

  auto opts = pageOn(reg);
  opts.sources = fixedChecks();
  StatusPage page(opts);
  // This sample is the baseline and must come after the five early runs. "ran" then shows 8 for
  // index plus 2 for scheduler, less the 5 of the baseline: 5.
  page.SampleNow();
  php.Add({{"job", "index"}, {"outcome", "ran"}}).Increment(3);
  php.Add({{"job", "scheduler"}, {"outcome", "ran"}}).Increment(2);  // jobs summed per outcome
  php.Add({{"job", "index"}, {"outcome", "skipped_lock"}}).Increment(4);
  // What follows is counted after the last explicit sample and still has to appear, so Render must
  // read the current values itself. These series did not exist in the baseline, and their full
  // value counts as new.
  page.SampleNow();
  jobs.Add({{"outcome", "ok"}}).Increment(6);
  jobs.Add({{"outcome", "failed"}}).Increment(1);
  lock.Add({{"backend", "redis"}, {"outcome", "acquired"}}).Increment(9);
  // Nineteen values fall in the first bucket and one in the last. 95 % of 20 is 19, which the
  // first bucket just reaches, so the percentile is its bound, 100 ms, despite the 3 s outlier.
  // The outlier does show in the mean.
  for (double v : {0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05,
                   0.05, 0.05, 0.05, 3.0})
    lateness.Observe(v);

  // fixedChecks gives no tenant source, so this gauge is the only thing that can tell the page how
  // many tenants run.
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
  // Lock rows are labelled with the backend and the outcome, joined by a space.
  EXPECT_EQ(rowCount(section(html, "lock"), "redis acquired"), 9);
  auto lat = section(html, "lateness");
  // 20 starts, mean (19 * 0.05 + 3) / 20 = 0.1975 s; 95 % of them within 0.1 s.
  EXPECT_NE(lat.find("20 starts, mean 198 ms, 95th percentile &le; 100 ms"), std::string::npos) << lat;
  EXPECT_NE(lat.find("<svg"), std::string::npos);
}

// Handed the daemon's own metrics, the page reads what its modules count.
TEST(StatusCounts, ReadsTheDaemonsOwnMetrics) {
  // These metrics belong to the whole process, and other tests may have counted in them already.
  // Sampling first makes the expected numbers differences, so they hold whatever was there before.
  config::Publish(baseConfig());
  PageOptions opts;
  opts.own = telemetry::OwnMetrics();
  opts.sources = fixedChecks();
  StatusPage page(opts);
  page.SampleNow();
  cronctl::CountPhpRun("index", cronctl::PhpRunOutcome::kFailed, std::chrono::milliseconds(20));
  cronctl::CountPhpRun("index", cronctl::PhpRunOutcome::kFailed, std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) cronctl::CountStateJob(cronctl::StateJobOutcome::kRan);
  redis::CountLock(redis::LockBackend::kRedlock, redis::LockOutcome::kBusy);
  // Two seconds are shown as "2.00 s", while the 0.1975 s of the test above was shown in
  // milliseconds: the unit follows the size of the value.
  cronctl::ObserveStateJobLateness(std::chrono::seconds(2));
  auto html = page.Render();
  // The row names come from the modules' own Label functions, so renaming a label does not break
  // this test, but a page that shows something else does.
  EXPECT_EQ(rowCount(section(html, "php"), std::string(cronctl::Label(cronctl::PhpRunOutcome::kFailed))), 2);
  EXPECT_EQ(rowCount(section(html, "jobs"), std::string(cronctl::Label(cronctl::StateJobOutcome::kRan))), 3);
  EXPECT_EQ(rowCount(section(html, "lock"), std::string(redis::Label(redis::LockBackend::kRedlock)) + " " +
                                                std::string(redis::Label(redis::LockOutcome::kBusy))),
            1);
  EXPECT_NE(section(html, "lateness").find("1 starts, mean 2.00 s"), std::string::npos) << section(html, "lateness");
}

// With an empty registry, no sources and a standalone configuration, each section must say in
// words why it has nothing to show, rather than show an empty table.
TEST(StatusCounts, NoCountsSaySo) {
  config::Publish(baseConfig());
  telemetry::Registry reg;
  StatusPage page(pageOn(reg));
  // Start and Stop are called on the page itself here; the tests above take their samples by hand
  // with SampleNow.
  ASSERT_TRUE(page.Start());
  std::string html = page.Render();
  EXPECT_NE(section(html, "php").find("No counts yet."), std::string::npos);
  EXPECT_NE(section(html, "lateness").find("No state job started"), std::string::npos);
  EXPECT_NE(section(html, "tenants").find("not running"), std::string::npos);
  EXPECT_NE(section(html, "lock").find("none (standalone)"), std::string::npos);
  EXPECT_NE(section(html, "reach").find("not used in standalone mode"), std::string::npos);
  page.Stop();
}

// Returns the rest of the table row after the cell that names the target, so the state must stand
// in a later cell of that row. The lock section is searched too, after the reachability one. An
// unknown target gives an empty string, which fails any check for a class.
std::string reachRow(const std::string& html, const std::string& target) {
  auto sec = section(html, "reach") + section(html, "lock");
  auto at = sec.find("<td>" + target + "</td>");
  if (at == std::string::npos) return "";
  return sec.substr(at, sec.find("</tr>", at) - at);
}

// Two pages watch the same servers, one caching for ten minutes and one not at all. After the
// servers stop, the first must still say "up" and the second "down"; the difference between them
// proves the cache.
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
  // Targets are named by kind and address, so these strings must match the page's cells in full.
  const std::string db = "postgres 127.0.0.1:" + std::to_string((*pg)->port());
  const std::string rd = "redis " + rs.Addr();

  telemetry::Registry reg;
  StatusPage cached(pageOn(reg, std::chrono::minutes(10)));
  StatusPage fresh(pageOn(reg, std::chrono::milliseconds(0)));
  // Both pages must render once while the servers are up. That first render fills the cache whose
  // age the later check depends on.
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

// The server answers in both rounds, and only the password differs. "Up" therefore means that the
// page could log in, not just that the port was open.
TEST(StatusReach, WrongRedisPasswordIsNotReachable) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisServerOptions ro;
  ro.extraArgs = {"--requirepass", "right"};
  testing::RedisServer rs(ro);
  ASSERT_TRUE(rs.Ok()) << rs.Problem();
  telemetry::Registry reg;
  // Built before this test publishes any configuration, so the page has to read the configuration
  // at each render. Without a cache, the second password is tried at once instead of repeating the
  // first answer.
  StatusPage page(pageOn(reg, std::chrono::milliseconds(0)));
  auto c = baseConfig();
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redis";
  c.Redis.Host = "127.0.0.1";
  c.Redis.Port = rs.Port();
  c.Redis.User = "";
  // The round with the right password shows that the "down" before it came from the password and
  // not from a server that was not running.
  for (auto [password, up] : {std::pair{"wrong", false}, std::pair{"right", true}}) {
    c.Redis.Password = password;
    config::Publish(c);
    auto row = reachRow(page.Render(), "redis " + rs.Addr());
    EXPECT_NE(row.find(up ? "class=\"up\"" : "class=\"down\""), std::string::npos) << password << ": " << row;
  }
}

// A quorum is more than half of the servers, so two of the three must answer.
TEST(StatusReach, RedlockHealthyWithAQuorum) {
  ORDANIX_REQUIRE_REDIS();
  testing::RedisGroup group(3);
  ASSERT_TRUE(group.Ok()) << group.Problem();
  auto c = baseConfig();
  c.Cron.CronMode = "distributed";
  c.Cron.LockType = "redlock";
  c.Servers.Hosts = group.Hosts();
  // There is one port setting for the whole group, so the servers share a port number and differ
  // by host.
  c.Redis.Port = group.Port();
  c.Redis.Password = "";
  config::Publish(c);
  telemetry::Registry reg;
  StatusPage page(pageOn(reg, std::chrono::milliseconds(0)));
  // Servers stopped one after another: 3 and 2 of 3 are a quorum, 1 and 0 are not.
  for (std::size_t stopped = 0; stopped <= 3; ++stopped) {
    // Each round stops one more server and none is started again, so `stopped` is also the number
    // that are down. The first round stops nothing and checks the full group.
    if (stopped > 0) group.Server(stopped - 1).Stop();
    auto lock = section(page.Render(), "lock");
    bool healthy = stopped <= 1;
    EXPECT_NE(lock.find(healthy ? "class=\"up\">healthy" : "class=\"down\">unhealthy"), std::string::npos)
        << stopped << " stopped: " << lock;
    // Counts the cells marked down, one for each stopped server. With two stopped the lock is
    // unhealthy as well, and the count must still be 2, so the overall verdict must not use the
    // same cell markup.
    std::size_t downRows = 0;
    for (auto at = lock.find("<td class=\"down\">"); at != std::string::npos; at = lock.find("<td class=\"down\">", at + 1))
      ++downRows;
    EXPECT_EQ(downRows, stopped);
  }
}

TEST_F(StatusHttp, RenderedByHeadlessChromium) {
  const std::string chromium = "/usr/bin/chromium";
  // On a developer's machine a missing browser skips the test; in CI it fails, so the check cannot
  // drop out there unnoticed.
  if (::access(chromium.c_str(), X_OK) != 0) {
    if (testing::InCi()) FAIL() << "chromium missing";
    GTEST_SKIP() << "chromium missing (scripts/install-deps.sh installs it)";
  }
  // A new profile, also used as HOME, keeps the run apart from the user's own browser data and
  // settings.
  testing::TempDir profile;
  // Both runs share the flags and the profile; the caller's options follow them and the address
  // comes last.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.Path()};
    // Chromium refuses to start as root while its sandbox is on.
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
  // Also guards the substr below, and catches a file that is only a stub of an image.
  ASSERT_GT(bytes.size(), 1000u);
  // The eight bytes with which PNG files begin.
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
  // The browser writes the DOM back in its own form: in text, "<", ">" and "&" stay entities, but
  // quotes come out as plain characters. The expected text therefore differs from what Escape
  // returns, and it could not match inside an attribute, where quotes would be entities.
  EXPECT_NE(dom.out.find("&lt;script&gt;document.title='pwned'&lt;/script&gt; &amp; \"co\""), std::string::npos);
  EXPECT_NE(dom.out.find("&lt;img src=x onerror=\"document.title='pwned2'\"&gt;"), std::string::npos);
  EXPECT_NE(dom.out.find("Tenants running (2)"), std::string::npos);
}


// ---- grouped errors, nodes by tenant, refresh ---------------------------------

using SysTime = std::chrono::system_clock::time_point;

// A fixed instant 57 * 365 days after the clock's epoch, plus `s` seconds. Only the differences
// matter, and it never equals the default time point, which stands for "never" in kNodes.
SysTime at(int s) { return SysTime{} + std::chrono::hours(24 * 365 * 57) + std::chrono::seconds(s); }

// The flat text is built from the pairs before they are moved away; the other order would leave it
// empty. Two pairs give "a=1 b=2".
LoggedError logged(int s, std::string message, std::vector<std::pair<std::string, std::string>> pairs) {
  LoggedError e;
  e.at = at(s);
  e.level = "error";
  e.message = std::move(message);
  for (const auto& [k, v] : pairs) e.fields += (e.fields.empty() ? "" : " ") + k + "=" + v;
  e.pairs = std::move(pairs);
  return e;
}

const std::vector<TenantView> kTenants = {{"acme", "cc-acme-0001"}, {"globex", "cc-globex-0002"}};
// One node for each case: offline with an error from its last check, online without any error, and
// online with an error older than its last check (second 20 against 52).
const std::vector<NodeView> kNodes = {
    {"cc-acme-0001", "obj-node-a", "db-server-a", "10.0.0.7:58080", false, at(50), "connection refused", at(50)},
    {"cc-acme-0001", "obj-node-b", "web-b", "10.0.0.8:58080", true, at(51), "", {}},
    {"cc-globex-0002", "obj-node-c", "files-c", "10.0.0.9:58080", true, at(52), "timed out", at(20)},
};

// Errors belong together when message, tenant and resource agree; the error text may differ. The
// probe fails at seconds 1, 3 and 6 for node a and at 2 for node c, which makes a group of three
// and a group of one. Each group shows the fields of its newest entry, here "refused again".
TEST(StatusErrors, IdenticalErrorsGroupedWithTenantAndResource) {
  const std::string probe = "[updateState] Get version error";
  const std::vector<LoggedError> ring = {
      logged(1, probe, {{"error", "refused"}, {"cc_uuid", "cc-acme-0001"}, {"obj_uuid", "obj-node-a"}}),
      logged(2, probe, {{"error", "timed out"}, {"cc_uuid", "cc-globex-0002"}, {"obj_uuid", "obj-node-c"}}),
      logged(3, probe, {{"error", "reset"}, {"cc_uuid", "cc-acme-0001"}, {"obj_uuid", "obj-node-a"}}),
      // The id inside a command line still names the resource and, through it, the tenant.
      logged(4, "[updateState] cmdRunner(fail to exec state cmd)",
             {{"error", "exit 1"}, {"command", "php /w/index.php updateState obj-node-b 1 cc-acme-0001"}}),
      // A lock key is the tenant's cc_uuid for the index job.
      logged(5, "php cron Command, acquiring lock failed", {{"lockKey", "cc-globex-0002"}, {"error", "x"}}),
      logged(6, probe, {{"error", "refused again"}, {"cc_uuid", "cc-acme-0001"}, {"obj_uuid", "obj-node-a"}}),
      logged(7, "no target at all", {{"error", "a"}}),
      logged(8, "no target at all", {{"error", "b"}}),
  };
  // Only ids go in; the names in the result come from the tenant and node lists. An error that
  // names neither is still grouped, with both columns empty.
  const auto groups = GroupErrors(ring, kTenants, kNodes);
  struct Want {
    std::string message, tenant, subject;
    std::size_t count;
    int first, last;
    std::string newestFields;
  };
  // Newest group first.
  const std::vector<Want> want = {
      {"no target at all", "", "", 2, 7, 8, "error=b"},
      {probe, "acme (cc-acme-0001)", "db-server-a (obj-node-a)", 3, 1, 6,
       "error=refused again cc_uuid=cc-acme-0001 obj_uuid=obj-node-a"},
      {"php cron Command, acquiring lock failed", "globex (cc-globex-0002)", "", 1, 5, 5,
       "lockKey=cc-globex-0002 error=x"},
      {"[updateState] cmdRunner(fail to exec state cmd)", "acme (cc-acme-0001)", "web-b (obj-node-b)", 1, 4, 4,
       "error=exit 1 command=php /w/index.php updateState obj-node-b 1 cc-acme-0001"},
      {probe, "globex (cc-globex-0002)", "files-c (obj-node-c)", 1, 2, 2,
       "error=timed out cc_uuid=cc-globex-0002 obj_uuid=obj-node-c"},
  };
  // Fatal, because the loop below indexes `groups` by the length of `want`.
  ASSERT_EQ(groups.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(groups[i].message, want[i].message);
    EXPECT_EQ(groups[i].tenant, want[i].tenant);
    EXPECT_EQ(groups[i].subject, want[i].subject);
    EXPECT_EQ(groups[i].count, want[i].count);
    EXPECT_EQ(groups[i].first, at(want[i].first));
    EXPECT_EQ(groups[i].last, at(want[i].last));
    EXPECT_EQ(groups[i].fields, want[i].newestFields);
  }
}

// Only plain digits count; a sign, an exponent or a trailing space turns the refresh off, and so
// does zero. Small values are raised to 5 seconds and large ones cut to 3600, so "1" gives 5 and
// "99999" gives 3600. Seven digits are refused rather than cut, and leading zeros do not mean
// octal.
TEST(StatusErrors, RefreshParameter) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0},    {"0", 0},      {"abc", 0},   {"-5", 0},     {"1e3", 0},    {"30 ", 0},
      {"1", 5},   {"30", 30},    {"3600", 3600}, {"99999", 3600}, {"9999999", 0}, {"007", 7},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(RefreshSeconds(text), seconds) << "'" << text << "'";
}

// The board holds one entry per node. The second call updates its state and time but leaves the
// earlier error and its time alone.
TEST(StatusErrors, NodeBoardKeepsTheLastErrorWhileTheNodeAnswersAgain) {
  cronctl::NodeBoard board;
  cronctl::JobExecuteInfo job;
  job.CcUUID = "cc-1";
  auto res = std::make_shared<models::Res>();
  res->ObjUUID = "obj-1";
  res->ObjName = "node one";
  res->ConfigAddr = "10.0.0.1";
  res->ConfigPort = 58080;
  job.Res = res;
  board.Record(job, false, "connection refused");
  board.Record(job, true, "");
  auto nodes = board.Snapshot();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].Online);
  EXPECT_EQ(nodes[0].Address, "10.0.0.1:58080");
  EXPECT_EQ(nodes[0].LastError, "connection refused");
  EXPECT_NE(nodes[0].LastErrorAt, cronctl::WallClock::time_point{});
  // Not strictly greater, since the two calls may read the same clock value.
  EXPECT_GE(nodes[0].At, nodes[0].LastErrorAt);
  cronctl::JobExecuteInfo none;  // a job without a resource records nothing
  board.Record(none, false, "x");
  EXPECT_EQ(board.Snapshot().size(), 1u);
}

TEST_F(StatusHttp, GroupedErrorsNodesByTenantMetricsLinkAndRefresh) {
  Sources s = fixedChecks();
  s.tenants = [] { return std::optional(kTenants); };
  s.nodes = [] { return std::optional(kNodes); };
  // Replaces the fixture's server. The error from SetUp can still be listed, so the checks below
  // pick out their row by its message.
  serve(s);
  // Through the real logger's tap, three times the same failure of one node.
  for (int i = 0; i < 3; ++i)
    log::L().Error("[updateState] Get version error", log::String("error", "refused <" + std::to_string(i) + ">"),
                   log::Bool("online", false), log::Int("code", -1), log::String("cc_uuid", "cc-acme-0001"),
                   log::String("obj_uuid", "obj-node-a"), log::String("ConfigAddr", "10.0.0.7"),
                   log::Int("ConfigPort", 58080));

  // 15 lies between the limits of 5 and 3600, so it reaches the page unchanged.
  auto r = HttpGet(api_->Port(), "/status?refresh=15");
  ASSERT_TRUE(r) << r.error().Text();
  const std::string& html = r->body;
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"15\">"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/metrics\">/metrics</a>"), std::string::npos);

  auto errors = section(html, "errors");
  const std::string row = "<td class=\"n\">3</td>";
  auto grouped = errors.find("[updateState] Get version error");
  ASSERT_NE(grouped, std::string::npos) << errors;
  // Cuts out the one table row around the message, so that the count and names are known to belong
  // to this group and not to a neighbour.
  auto rowStart = errors.rfind("<tr>", grouped);
  const std::string tr = errors.substr(rowStart, errors.find("</tr>", grouped) - rowStart);
  EXPECT_NE(tr.find(row), std::string::npos) << tr;
  EXPECT_NE(tr.find("acme (cc-acme-0001)"), std::string::npos) << tr;
  EXPECT_NE(tr.find("db-server-a (obj-node-a)"), std::string::npos) << tr;
  EXPECT_NE(tr.find(Escape("error=refused <2>")), std::string::npos) << tr;  // the newest, escaped
  EXPECT_EQ(tr.find("refused <"), std::string::npos);

  auto nodes = section(html, "nodes");
  auto acme = nodes.find("<h3>acme <code>cc-acme-0001</code></h3>");
  auto globex = nodes.find("<h3>globex <code>cc-globex-0002</code></h3>");
  ASSERT_NE(acme, std::string::npos) << nodes;
  ASSERT_NE(globex, std::string::npos) << nodes;
  // Relies on acme's heading coming before globex's, the order of kTenants; what lies between the
  // two is acme's part.
  const std::string acmePart = nodes.substr(acme, globex - acme);
  EXPECT_NE(acmePart.find("2 nodes, 1 offline"), std::string::npos);
  // The offline node first, with its last error.
  EXPECT_LT(acmePart.find("db-server-a"), acmePart.find("web-b"));
  EXPECT_NE(acmePart.find("<td class=\"down\">offline</td>"), std::string::npos);
  EXPECT_NE(acmePart.find(": connection refused"), std::string::npos);
  // An old error of a node that answers again stays shown beside "online".
  EXPECT_NE(nodes.substr(globex).find("<td class=\"up\">online</td>"), std::string::npos);
  EXPECT_NE(nodes.substr(globex).find(": timed out"), std::string::npos);

  // Without ?refresh the page does not reload itself, and offers it.
  auto plain = HttpGet(api_->Port(), "/status");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(plain->body.find("<a href=\"/status?refresh=30\">"), std::string::npos);
}

// No answer and an empty answer mean different things: without a value this process runs no state
// jobs, while an empty list means they run but have checked nothing yet.
TEST(StatusErrors, NoStateJobsOrNoNodesSaySo) {
  telemetry::Registry reg;
  for (const auto& [nodes, text] : std::vector<std::pair<std::optional<std::vector<NodeView>>, std::string>>{
           {std::nullopt, "No state jobs run in this process."}, {std::vector<NodeView>{}, "No node checked yet."}}) {
    PageOptions o = pageOn(reg);
    o.sources = fixedChecks();
    // The value is copied into the lambda under its own name, as a structured binding cannot be
    // captured directly in C++17. Each call returns a fresh copy.
    o.sources.nodes = [n = nodes] { return n; };
    StatusPage page(o);
    EXPECT_NE(section(page.Render(), "nodes").find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ordanix::services::status
