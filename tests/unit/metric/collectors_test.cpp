// Collectors and status clients against an HTTP peer of the test's own on
// loopback: what each collector sends and in which order, the failure texts,
// the User-Agent, the body bound and the time limit; the registry's gathering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "http/http_server.h"
#include "metric/client/api_client.h"
#include "metric/collector/collectors.h"
#include "telemetry/metrics_registry.h"
#include "telemetry/process_metrics.h"
#include "unit/metric/exposition.h"

namespace ordanix::metric {
namespace {

using collector::Desc;
using testing::ParseExposition;

// An nginx stub status page: 2 active connections, 10 accepted, 10 handled, 31 requests, then 0
// reading, 1 writing and 1 waiting. The collector tests expect exactly these figures, so change
// both together.
constexpr const char* kStub =
    "Active connections: 2 \nserver accepts handled requests\n 10 10 31 \nReading: 0 Writing: 1 Waiting: 1 \n";
// A PHP-FPM status in JSON, whose keys contain spaces. It has no key for the total number of
// processes, which is why phpfpm_processes_total is expected to be 0.
constexpr const char* kFpm =
    R"({"pool":"www","process manager":"dynamic","start time":1700000000,"start since":42,"accepted conn":17,)"
    R"("listen queue":1,"max listen queue":3,"listen queue len":128,"max active processes":2,)"
    R"("max children reached":4,"slow requests":5})";

// A status page server: each path answers with what the test set.
class Pages {
 public:
  // The tests fill this by position as {status, body, delay}, so the order of the fields matters.
  struct Page {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  // The handler is installed before Start(), so no request can arrive without it. A constructor
  // cannot return a failure; the outcome is kept in started_, which each test asserts first.
  Pages() : server_(Options()) {
    server_.HandleAny([this](const http::HttpRequest& req, http::HttpResponse& res) {
      Page p;
      {
        // The lock covers the lookup and the copy of the page and is released before the delay. A
        // slow page therefore holds up neither other requests nor Set().
        std::lock_guard lock(mu_);
        // Recorded before the lookup, so requests for unknown paths count too. The User-Agent test
        // relies on this for its third request.
        agents_.push_back(req.headers.Get("User-Agent"));
        auto it = pages_.find(req.path);
        if (it == pages_.end()) {
          res.status = 404;
          res.SetContent("<html>404 Not Found</html>", "text/html");
          return;
        }
        p = it->second;
      }
      const int now = ++inFlight_;
      int seen = maxInFlight_.load();
      // Raises the maximum without a lock. When another thread got in first, the failed exchange
      // loads its value into seen and the loop checks again: with now = 3 and a stored 2, it
      // retries and stores 3; with a stored 4 it stops.
      while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
      }
      // The delay lies between the increment and the decrement, so that overlapping requests are
      // seen in flight together.
      if (p.delay.count() > 0) std::this_thread::sleep_for(p.delay);
      --inFlight_;
      res.status = p.status;
      res.SetContent(p.body, "text/plain");
    });
    started_ = static_cast<bool>(server_.Start());
  }
  static http::HttpServerOptions Options() {
    http::HttpServerOptions o;
    // Port 0 lets the system pick a free port, which Url() then reads from the running server.
    // Tests can run side by side without clashing.
    o.port = 0;
    // Above the eight scrapes that OneFetchAtATimePerCollector starts, so a maximum of 1 seen
    // there is due to the collector and not to this bound.
    o.maxInFlight = 16;
    return o;
  }
  bool started() const { return started_; }
  void Set(const std::string& path, Page p) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(p);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  // Returns a copy made under the lock, since the handler may still append to the list.
  std::vector<std::string> Agents() const {
    std::lock_guard lock(mu_);
    return agents_;
  }
  int MaxInFlight() const { return maxInFlight_.load(); }

 private:
  http::HttpServer server_;
  bool started_ = false;
  mutable std::mutex mu_;  // guards pages_ and agents_
  std::map<std::string, Page> pages_;
  std::vector<std::string> agents_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

std::shared_ptr<const client::HttpClient> Client(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                 size_t maxBody = client::kMaxBodyBytes) {
  // The layers from the inside out: the curl transport with the body bound, the wrapper that sets
  // the User-Agent, and the client with the time limit. FailureTexts tightens the time limit and
  // the body bound one at a time.
  auto rt = std::make_shared<client::CurlTransport>(client::TransportOptions{.maxBodyBytes = maxBody});
  return std::make_shared<client::HttpClient>(
      std::make_shared<client::userAgentRoundTripper>(rt, "up-component-exporter/vdev"), timeout);
}

// Names and values of what Collect sent, in order.
std::vector<std::pair<std::string, double>> Sent(const prometheus::Collectable& c) {
  std::vector<std::pair<std::string, double>> out;
  // Every call runs a real Collect() and so counts as a scrape. Tests that check counters depend
  // on how many times they call this.
  for (const auto& f : c.Collect()) {
    for (const auto& m : f.metric) {
      out.emplace_back(f.name, f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value);
    }
  }
  return out;
}

using Samples = std::vector<std::pair<std::string, double>>;

TEST(NginxCollector, SendsUpAndTheStubFiguresInOrder) {
  Pages pages;
  ASSERT_TRUE(pages.started());
  pages.Set("/resty_status", {200, kStub});
  auto c = collector::NewNginxCollector(client::NginxClient({Client(), pages.Url("/resty_status")}), "nginx", {});
  EXPECT_EQ(Sent(*c), (Samples{{"nginx_up", 1},
                               {"nginx_connections_active", 2},
                               {"nginx_connections_accepted", 10},
                               {"nginx_connections_handled", 10},
                               {"nginx_connections_reading", 0},
                               {"nginx_connections_writing", 1},
                               {"nginx_connections_waiting", 1},
                               {"nginx_http_requests_total", 31}}));
  // Types and help texts as exposed.
  auto e = ParseExposition(telemetry::TextExposition(c->Collect()));
  EXPECT_EQ(e.type["nginx_connections_accepted"], "counter");
  EXPECT_EQ(e.type["nginx_connections_waiting"], "gauge");
  EXPECT_EQ(e.help["nginx_connections_writing"],
            "Connections where NGINX is writing the response back to the client");
  EXPECT_EQ(e.help["nginx_up"], "Status of the last metric scrape");

  // A page that answers 200 but cannot be parsed is a failed scrape: nginx_up is sent as 0 and the
  // figures of the last good scrape are not repeated.
  pages.Set("/resty_status", {200, "<html>maintenance</html>"});
  EXPECT_EQ(Sent(*c), (Samples{{"nginx_up", 0}}));
}

// The failure counter belongs to the collector and lasts across scrapes. Two 404 answers bring it
// to 1 and 2, and the good scrape after them still reports 2.
TEST(FpmCollector, FailuresAreCountedAndStopAfterTheCounter) {
  Pages pages;
  ASSERT_TRUE(pages.started());
  pages.Set("/fpm_status", {200, kFpm});
  auto c = collector::NewFpmCollector(client::FpmClient({Client(), pages.Url("/fpm_status")}), "phpfpm", {});
  const Samples up{{"phpfpm_up", 1},
                   {"phpfpm_scrape_failures_total", 0},
                   {"phpfpm_start_since", 42},
                   {"phpfpm_accepted_connections_total", 17},
                   {"phpfpm_listen_queue_connections", 1},
                   {"phpfpm_listen_queue_max_connections", 3},
                   {"phpfpm_listen_queue_length_connections", 128},
                   {"phpfpm_processes_total", 0},
                   {"phpfpm_active_max_processes", 2},
                   {"phpfpm_max_children_reached_total", 4},
                   {"phpfpm_slow_requests_total", 5}};
  EXPECT_EQ(Sent(*c), up);
  pages.Set("/fpm_status", {404, "not here"});
  // After a failure just the up gauge and the counter are sent, and the pool's figures are left
  // out.
  EXPECT_EQ(Sent(*c), (Samples{{"phpfpm_up", 0}, {"phpfpm_scrape_failures_total", 1}}));
  EXPECT_EQ(Sent(*c), (Samples{{"phpfpm_up", 0}, {"phpfpm_scrape_failures_total", 2}}));
  pages.Set("/fpm_status", {200, kFpm});
  auto again = Sent(*c);
  ASSERT_EQ(again.size(), up.size());
  EXPECT_EQ(again[0], up[0]);
  EXPECT_EQ(again[1], (std::pair<std::string, double>{"phpfpm_scrape_failures_total", 2}));
}

TEST(StatusClients, FailureTexts) {
  Pages pages;
  ASSERT_TRUE(pages.started());
  pages.Set("/stub_html", {200, "<html>\n</html>"});
  pages.Set("/slow", {200, kStub, std::chrono::milliseconds(1500)});
  pages.Set("/huge", {200, std::string(4096, 'x')});
  // Starts and stops a server to get a port on which nothing listens any more, so that the
  // connection attempt fails. Port 1 stands in if the server does not start.
  const int closedPort = [] {
    http::HttpServer s(Pages::Options());
    if (!s.Start()) return 1;
    int p = s.Port();
    s.Stop();
    return p;
  }();
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/resty_status";

  auto fpm404 = client::FpmClient({Client(), pages.Url("/missing")}).GetFpmStats();
  ASSERT_FALSE(fpm404);
  EXPECT_EQ(fpm404.error().Text(), "expected 200 response, got 404");

  auto html = client::NginxClient({Client(), pages.Url("/stub_html")}).GetStubStats();
  ASSERT_FALSE(html);
  // The body is quoted in the error with its line break escaped, so the failure text stays on one
  // line.
  EXPECT_EQ(html.error().Text(),
            "failed to parse response body \"<html>\\n</html>\": failed to scan template metrics: "
            "input does not match format");

  auto down = client::NginxClient({Client(), closedUrl}).GetStubStats();
  ASSERT_FALSE(down);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the transport and is
  // not fixed here.
  EXPECT_EQ(down.error().Text().rfind("failed to get " + closedUrl + ": round trip failed: ", 0), 0u)
      << down.error().Text();

  const auto started = std::chrono::steady_clock::now();
  // The time limit is 500 ms and the page answers after 1500 ms. The bound of 1450 ms below shows
  // that the client gave up and did not wait for the answer.
  auto slow = client::NginxClient({Client(std::chrono::milliseconds(500)), pages.Url("/slow")}).GetStubStats();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Kind(), ErrorKind::kTimeout) << slow.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1450));

  // The page has 4096 bytes against a bound of 1024. The whole read fails; a cut body is not
  // passed on to the parser.
  auto huge = client::NginxClient({Client(std::chrono::seconds(5), 1024), pages.Url("/huge")}).GetStubStats();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "failed to read the response body: body exceeds 1024 bytes");

  // Schemes other than HTTP and a malformed host are refused while the request is being created,
  // before anything is sent.
  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "http://[::1"}) {
    auto r = client::NginxClient({Client(), bad}).GetStubStats();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("failed to create a get request: ", 0), 0u) << r.error().Text();
  }
}

TEST(StatusClients, EveryRequestCarriesTheExporterAgent) {
  Pages pages;
  ASSERT_TRUE(pages.started());
  pages.Set("/p", {200, kStub});
  auto ua = Client();
  client::Request req = *client::NewRequest(Ctx::Background(), "GET", pages.Url("/p"));
  req.headers.Set("User-Agent", "curl/other");
  auto res = ua->Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(req.headers.Get("User-Agent"), "curl/other");  // the caller's request is left as it was
  EXPECT_TRUE(client::NginxClient({ua, pages.Url("/p")}).GetStubStats());
  EXPECT_FALSE(client::FpmClient({ua, pages.Url("/nothing")}).GetFpmStats());
  // Three requests reached the server: the direct one with its own agent, the nginx one, and the
  // FPM one that got a 404. All three carry the exporter's agent.
  EXPECT_EQ(pages.Agents(), std::vector<std::string>(3, "up-component-exporter/vdev"));
}

TEST(Collectors, OneFetchAtATimePerCollector) {
  Pages pages;
  ASSERT_TRUE(pages.started());
  // The 30 ms delay makes eight simultaneous scrapes overlap on the server unless the collector
  // lets them through one by one.
  pages.Set("/resty_status", {200, kStub, std::chrono::milliseconds(30)});
  auto c = collector::NewNginxCollector(client::NginxClient({Client(), pages.Url("/resty_status")}), "nginx", {});
  std::vector<std::jthread> scrapes;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    scrapes.emplace_back([&] {
      // Eight samples are a complete successful scrape, as a failed one sends nginx_up alone. The
      // number matches that of the threads by chance.
      if (Sent(*c).size() == 8) ++answered;
    });
  }
  // Destroying the jthreads joins them, so both counters are final when they are checked.
  scrapes.clear();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(pages.MaxInFlight(), 1);
}

TEST(SchedCollector, WithoutServerZerosAndNoLabels) {
  // An empty server address means there is nothing to ask. The scrape is counted, but it is not a
  // failure, so the failure counter stays at 0.
  auto c = collector::NewSchedCollector(client::ScheduleSvrClient("", {}, std::chrono::seconds(1)), "scheduleserver",
                                        {});
  EXPECT_EQ(Sent(*c), (Samples{{"scheduleserver_up", 0},
                               {"scheduleserver_pid", 0},
                               {"etcd_up", 0},
                               {"scheduleserver_scrapes_total", 1},
                               {"scheduleserver_scrape_failures_total", 0}}));
  // This is the second Collect(), hence the scrape count of 2 on the next line.
  auto e = ParseExposition(telemetry::TextExposition(c->Collect()));
  EXPECT_EQ(e.Get("scheduleserver_scrapes_total"), 2);
  EXPECT_EQ(e.help["etcd_up"], "able to contact Etcd");
  EXPECT_EQ(e.type["scheduleserver_scrapes_total"], "counter");
  for (const auto& d : c->Describe()) EXPECT_TRUE(d.constLabels.empty()) << d.fqName;
  EXPECT_EQ(c->Describe().size(), 5u);  // no up gauge of its own
}

TEST(Descriptors, NamesLabelsAndBrokenLabelText) {
  // An empty namespace leaves the name without a prefix or underscore. The byte 0xff cannot occur
  // in UTF-8 and is replaced by U+FFFD, which is ef bf bd when encoded.
  Desc d = collector::newGlobalMetric("", "etcd_up", "h", {{"rpc_ip", "10.0.0.1"}, {"cc_uuid", "cc\xff"}});
  EXPECT_EQ(d.fqName, "etcd_up");
  ASSERT_EQ(d.constLabels.size(), 2u);
  EXPECT_EQ(d.constLabels[0].name, "cc_uuid");  // sorted by name
  EXPECT_EQ(d.constLabels[0].value, "cc\xef\xbf\xbd");
  EXPECT_EQ(collector::newGlobalMetric("db", "up", "h", {}).fqName, "db_up");

  // 0xc3 opens a two-byte character, but 0x28 is a plain '(' and cannot continue it. Just the
  // first byte is replaced, and the bracket stays in the exposed label.
  auto c = collector::NewSchedCollector(client::ScheduleSvrClient("", {}, std::chrono::seconds(1)), "scheduleserver",
                                        {{"cc_uuid", "\xc3\x28"}, {"rpc_ip", "127.0.0.1"}});
  auto text = telemetry::TextExposition(c->Collect());
  EXPECT_NE(text.find("scheduleserver_pid{cc_uuid=\"\xef\xbf\xbd(\",rpc_ip=\"127.0.0.1\"} 0"), std::string::npos)
      << text;
  auto check = testing::PromtoolCheck(text);
  // The check of the exposition with promtool counts only where the tool could be run; otherwise
  // the test passes without it.
  if (check.ran) {
    EXPECT_EQ(check.output.find("error"), std::string::npos) << check.output;
  }
}

TEST(DbCollector, NoEngineCountsEveryScrapeAsFailure) {
  // A driver without an engine is an error on every scrape, so both counters rise together. A
  // client without a driver, checked after the loop, gives zero figures and no error instead.
  auto c = collector::NewDbCollector(client::DbClient(std::make_shared<models::DBDriver>(nullptr)), "db", {});
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(Sent(*c), (Samples{{"db_up", 0},
                                 {"db_scrapes_total", double(i)},
                                 {"db_last_scrape_error", 1},
                                 {"db_scrape_failures_total", double(i)}}));
  }
  auto [stats, err] = client::DbClient(nullptr).GetDbStats();
  EXPECT_EQ(stats.Active, 0);
  EXPECT_FALSE(err);
}

// A collectable that takes its time, for the registry's parallel gathering.
class Slow : public prometheus::Collectable {
 public:
  Slow(std::string name, std::chrono::milliseconds d) : name_(std::move(name)), d_(d) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Blocks the thread that calls Collect(), so the time Gather() takes shows whether the
    // collectables ran at once.
    std::this_thread::sleep_for(d_);
    return {collector::constMetric(collector::newGlobalMetric("", name_, "slow one", {}),
                                   prometheus::MetricType::Gauge, 1)};
  }

 private:
  std::string name_;
  std::chrono::milliseconds d_;
};

TEST(Registry, GathersInParallelMergedAndSorted) {
  telemetry::Registry r;
  // The names are registered out of order, so that a sorted result cannot come from the order of
  // registration.
  for (const char* name : {"zz_slow", "aa_slow", "mm_slow", "bb_slow"}) {
    ASSERT_TRUE(r.Register(std::make_shared<Slow>(name, std::chrono::milliseconds(1000))));
  }
  // The registry tells collectables apart by object, not by name. A second object with the name
  // aa_slow is accepted, while the same object again and a null pointer are refused.
  auto dup = std::make_shared<Slow>("aa_slow", std::chrono::milliseconds(0));
  ASSERT_TRUE(r.Register(dup));
  EXPECT_FALSE(r.Register(dup));
  EXPECT_FALSE(r.Register(nullptr));

  const auto start = std::chrono::steady_clock::now();
  auto families = r.Gather();
  // One after the other would take 4 s; at once about 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"aa_slow", "bb_slow", "mm_slow", "zz_slow"}));
  EXPECT_EQ(families[0].metric.size(), 2u);  // both aa_slow samples in one family

  EXPECT_TRUE(r.Unregister(dup.get()));
  EXPECT_FALSE(r.Unregister(dup.get()));
  // The first family is still aa_slow, now with the one sample of the object that stayed
  // registered.
  EXPECT_EQ(r.Gather()[0].metric.size(), 1u);
}

TEST(ProcessMetrics, StatFieldsAfterAnAwkwardCommandName) {
  // Fields 3.. after "(name)"; utime 14, stime 15, starttime 22, vsize 23, rss 24.
  std::string stat = "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 5000 "
                     "104857600 2560 18446744073709551615\n";
  // The command name here is "a) (b c", so the fields have to be counted from the last closing
  // bracket. With 100 ticks per second, (250 + 150) / 100 gives 4 s of CPU time and 5000 / 100 a
  // start at 50 s; 2560 pages of 4096 bytes are resident.
  auto s = telemetry::ParseProcStat(stat, 100, 4096);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(s->startTimeSeconds, 50.0);
  EXPECT_DOUBLE_EQ(s->virtualBytes, 104857600.0);
  EXPECT_DOUBLE_EQ(s->residentBytes, 2560.0 * 4096);
  // A line without the closing bracket and one with too few fields must both give an error, not
  // figures from wrong positions.
  EXPECT_FALSE(telemetry::ParseProcStat("4242 (cut", 100, 4096));
  EXPECT_FALSE(telemetry::ParseProcStat("4242 (x) S 1 2", 100, 4096));
}

TEST(ProcessMetrics, ARegistryWithThemCarriesThemFromProc) {
  telemetry::Registry withProcess(/*withProcessMetrics=*/true);
  auto e = ParseExposition(withProcess.Exposition());
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Asserted first because the lines below dereference the results of Get().
  ASSERT_TRUE(e.Get("process_start_time_seconds")) << "no process metrics";
  // The values are those of the running test, so they are checked against wide bounds: started
  // within the last hour, with one second of slack for rounding.
  EXPECT_GT(*e.Get("process_start_time_seconds"), now - 3600);
  EXPECT_LE(*e.Get("process_start_time_seconds"), now + 1);
  EXPECT_GT(*e.Get("process_resident_memory_bytes"), 1 << 20);
  // Resident memory is the part of the address space that is in RAM, so it cannot exceed the
  // virtual size.
  EXPECT_GE(*e.Get("process_virtual_memory_bytes"), *e.Get("process_resident_memory_bytes"));
  EXPECT_GE(*e.Get("process_open_fds"), 3);
  EXPECT_NE(*e.Get("process_max_fds"), 0);
  EXPECT_GE(*e.Get("process_cpu_seconds_total"), 0);
  EXPECT_EQ(e.type["process_cpu_seconds_total"], "counter");
}

}  // namespace
}  // namespace ordanix::metric
