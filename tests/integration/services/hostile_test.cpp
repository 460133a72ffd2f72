// The REST API under slow handlers and hostile clients, over real loopback
// sockets: handlers that never finish, control actions whose client is gone,
// overlapping scrapes of a slow status page, connections trickling their
// headers, oversized fields, unfinished bodies and smuggled requests. The
// hostile clients and the slow status page are small Python scripts.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "log/logger.h"
#include "metric/client/api_client.h"
#include "metric/client/http_client.h"
#include "metric/collector/collectors.h"
#include "runtime/limits.h"
#include "services/base.h"
#include "services/exporter.h"
#include "services/rest.h"
#include "services/serve.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/python_peer.h"

namespace ordanix::services {
namespace {

using namespace std::chrono_literals;
using testing::Http;
using testing::HttpCall;
using SteadyClock = std::chrono::steady_clock;

std::string fixture(const std::string& name) { return testsupport::SourcePath("tests/fixtures/http_hostile/" + name); }

nlohmann::json runClient(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
  std::vector<std::string> argv = {testsupport::PythonInterpreter(), fixture("hostile_client.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions o;
  o.timeout = timeout;
  auto r = testing::Run(argv, o);
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

long long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// What the memory a test counts weighs in resident pages: ThreadSanitizer keeps
// four bytes of shadow for each byte the program touches.
long long residentWeight() {
#if defined(__SANITIZE_THREAD__)
  return 5;
#else
  return 1;
#endif
}

// Control actions as the handlers call them, each with the moment it began.
struct Actions {
  std::mutex mu;  // guards done
  std::vector<std::pair<std::string, SteadyClock::time_point>> done;
  void note(std::string what) {
    std::lock_guard l(mu);
    done.emplace_back(std::move(what), SteadyClock::now());
  }
  std::optional<SteadyClock::time_point> when(const std::string& what) {
    std::lock_guard l(mu);
    for (const auto& [w, t] : done)
      if (w == what) return t;
    return std::nullopt;
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return done.size();
  }
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RaiseDescriptorLimit());
    log::Rotation r;
    r.file = dir_ / "ordanix.log";
    log::SetForTesting(log::NewLogger("ordanix", log::Level::Info, r, false, true));
    actions_ = std::make_shared<Actions>();
    auto a = actions_;
    // A "start" of a unit named slow-* is a unit job that never reports: 8 s.
    deps_.operate = [a](std::string_view name, std::string_view op) -> Status {
      a->note(std::string(op) + " " + std::string(name));
      if (name.starts_with("slow-")) std::this_thread::sleep_for(8s);
      return {};
    };
    deps_.kill = [a](std::string_view pid, bool) -> Status {
      a->note("kill " + std::string(pid));
      return {};
    };
    deps_.readers.resources = [](host::Resources&) {};
  }
  void TearDown() override {
    server_.reset();
    log::SetForTesting(nullptr);
  }
  void start(http::HttpServerOptions o) {
    o.port = 0;
    server_ = std::make_unique<ApiServer>(o, deps_);
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }
  void start() { start(ApiServerOptions()); }

  // GET /v2/systemInfo?type=base: answered, and how long it took.
  std::pair<bool, SteadyClock::duration> systemInfo(std::chrono::milliseconds limit = 10s) {
    auto begin = SteadyClock::now();
    auto r = Http(port_, HttpCall("GET", "/v2/systemInfo?type=base").Timeout(limit));
    return {r && r->status == 200, SteadyClock::now() - begin};
  }

  testing::TempDir dir_;
  std::shared_ptr<Actions> actions_;
  ApiServerDeps deps_;  // what start() builds the server with
  telemetry::Registry registry_;  // outlives the server, whose /metrics reads it
  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

// 70 control requests whose unit jobs never report hold only themselves: the
// statistics and another unit's stop are answered at once, and every action
// begins while its client still waits.
TEST_F(Hostile, SlowHandlersHoldOnlyTheirOwnRequests) {
  auto o = ApiServerOptions();
  o.writeTimeout = 5s;  // long_write_timeout = 5
  start(o);
  std::vector<std::future<SteadyClock::time_point>> slow;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::async(std::launch::async, [this, i] {
      (void)Http(port_, HttpCall("POST", "/v2/service/slow-" + std::to_string(i))
                            .Body(R"({"Operate":"start"})")
                            .Header("Content-Type", "application/json")
                            .Timeout(20s));
      return SteadyClock::now();  // answered or cut off
    }));
  }
  for (int i = 0; i < 500 && actions_->count() < 70; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(actions_->count(), 70u) << "slow handlers waited behind each other";

  auto [answered, took] = systemInfo(3s);
  EXPECT_TRUE(answered);
  EXPECT_LT(took, 3s);
  auto stopAsked = SteadyClock::now();
  auto stop = Http(port_, HttpCall("POST", "/v2/service/zq-other")
                              .Body(R"({"Operate":"stop"})")
                              .Header("Content-Type", "application/json")
                              .Timeout(3s));
  auto stopAnswered = SteadyClock::now();
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(stop->status, 200);
  auto stopped = actions_->when("stop zq-other");
  ASSERT_TRUE(stopped);
  EXPECT_GE(*stopped, stopAsked);
  EXPECT_LE(*stopped, stopAnswered);
  for (int i = 0; i < 70; ++i) {
    auto end = slow[i].get();
    auto began = actions_->when("start slow-" + std::to_string(i));
    ASSERT_TRUE(began) << i;
    EXPECT_LT(*began, end) << "slow-" << i << " began after its client was answered or cut off";
  }
}

// The control routes act only for a client that still waits: a request whose
// client left (or whose deadline passed) reaches no unit and no process.
TEST_F(Hostile, ControlRoutesDoNothingForAClientThatIsGone) {
  rest::Container container;
  RegisterTo(container, std::make_shared<const BaseResource>(deps_));
  struct Case {
    const char* target;
    const char* body;
    const char* action;
  };
  for (auto c : {Case{"/v2/service/zq-a", R"({"Operate":"stop"})", "stop zq-a"},
                 Case{"/v2/process/4242", R"({"Operate":"kill"})", "kill 4242"}}) {
    for (bool gone : {true, false}) {
      http::HttpRequest req;
      req.method = "POST";
      req.target = req.rawPath = req.path = c.target;
      req.headers.Set("Content-Type", "application/json");
      req.body = c.body;
      req.ctx = Ctx::WithTimeout(10s);
      req.life = std::make_shared<http::RequestLife>();
      req.ctx.stop = req.life->Token();
      if (gone) req.life->Abandon();
      http::HttpResponse res;
      container.Dispatch(req, res);
      EXPECT_EQ(actions_->when(c.action).has_value(), !gone) << c.target << (gone ? " gone" : " waiting");
    }
  }
}

// A status page that answers in 2 s (under api.timeout): 70 overlapping scrapes
// share one fetch and each answers within api.timeout and a second, while the
// statistics answer throughout.
TEST_F(Hostile, OverlappingScrapesShareOneCollection) {
  testsupport::PythonPeer page(fixture("slow_status.py"), {"--delay", "2"});
  std::string error;
  ASSERT_TRUE(page.Start(error)) << error;
  config::Config cfg;
  cfg.Api.Timeout = 4;
  config::Publish(cfg);
  auto transport = std::make_shared<metric::client::CurlTransport>();
  auto client = std::make_shared<const metric::client::HttpClient>(transport, 4s);
  auto& registry = registry_;
  ASSERT_TRUE(registry.Register(metric::collector::NewNginxCollector(
      metric::client::NginxClient({client, "http://127.0.0.1:" + std::to_string(page.Port()) + "/resty_status"}),
      "nginx", {})));
  deps_.metrics = MetricsHandler(registry);
  start();

  std::atomic<bool> scraping{true};
  std::atomic<int> infoSlow{0}, infoAsked{0};
  std::thread info([&] {
    while (scraping) {
      ++infoAsked;
      auto [ok, took] = systemInfo(3s);
      if (!ok || took >= 3s) ++infoSlow;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::vector<std::future<std::pair<std::string, SteadyClock::duration>>> scrapes;
  for (int i = 0; i < 70; ++i) {
    scrapes.push_back(std::async(std::launch::async, [this] {
      auto begin = SteadyClock::now();
      auto r = Http(port_, HttpCall("GET", "/metrics").Timeout(30s));
      return std::pair{r ? r->body : std::string(), SteadyClock::now() - begin};
    }));
    std::this_thread::sleep_for(20ms);  // spread over more than one collection
  }
  for (auto& s : scrapes) {
    auto [body, took] = s.get();
    EXPECT_NE(body.find("nginx_up 1"), std::string::npos) << body;
    EXPECT_LT(took, 5s) << "beyond api.timeout and a second";
  }
  scraping = false;
  info.join();
  EXPECT_EQ(infoSlow, 0) << "of " << infoAsked;
  int hits = std::stoi(page.ReadFile("hits"));
  EXPECT_GE(hits, 1);
  EXPECT_LE(hits, 3) << "overlapping scrapes fetched on their own";

  // A page that does not answer: every scrape ends by api.timeout and a second, with up 0.
  page.WriteFile("delay", "60");
  std::vector<std::future<std::pair<std::string, SteadyClock::duration>>> stuck;
  for (int i = 0; i < 10; ++i) {
    stuck.push_back(std::async(std::launch::async, [this] {
      auto begin = SteadyClock::now();
      auto r = Http(port_, HttpCall("GET", "/metrics").Timeout(30s));
      return std::pair{r ? r->body : std::string(), SteadyClock::now() - begin};
    }));
  }
  for (auto& s : stuck) {
    auto [body, took] = s.get();
    EXPECT_NE(body.find("nginx_up 0"), std::string::npos) << body;
    EXPECT_LT(took, 5s);
  }
}

// Scrapers that give up take the collection's fetch with them, long before
// api.timeout would have ended it.
TEST_F(Hostile, AScrapeNobodyWaitsForStops) {
  testsupport::PythonPeer page(fixture("slow_status.py"), {"--delay", "60"});
  std::string error;
  ASSERT_TRUE(page.Start(error)) << error;
  config::Config cfg;
  cfg.Api.Timeout = 30;
  config::Publish(cfg);
  auto transport = std::make_shared<metric::client::CurlTransport>();
  auto client = std::make_shared<const metric::client::HttpClient>(transport, 30s);
  auto& registry = registry_;
  ASSERT_TRUE(registry.Register(metric::collector::NewNginxCollector(
      metric::client::NginxClient({client, "http://127.0.0.1:" + std::to_string(page.Port()) + "/resty_status"}),
      "nginx", {})));
  deps_.metrics = MetricsHandler(registry);
  start();
  std::vector<std::thread> quitters;
  for (int i = 0; i < 5; ++i)
    quitters.emplace_back([this] { (void)Http(port_, HttpCall("GET", "/metrics").Timeout(1s)); });
  for (auto& t : quitters) t.join();
  std::string gone;
  for (int i = 0; i < 100 && gone.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    gone = page.ReadFile("gone");
  }
  EXPECT_FALSE(gone.empty()) << "the status page was still being fetched for nobody";
  // The next scrape starts afresh instead of joining the abandoned one.
  page.WriteFile("delay", "0");
  auto r = Http(port_, HttpCall("GET", "/metrics").Timeout(10s));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->body.find("nginx_up 1"), std::string::npos) << r->body;
}

// 1,100 connections trickling their headers a byte every 2 s, reopened when
// closed: legitimate requests are served throughout, and a 70 KB field gets 431
// at once.
TEST_F(Hostile, SlowHeaderConnectionsLockNobodyOut) {
  start();
  std::string ready = dir_ / "ready";
  auto attack = std::async(std::launch::async, [&] {
    return runClient({"slowheaders", std::to_string(port_), "1100", "24", ready}, 90s);
  });
  for (int i = 0; i < 300 && testing::ReadFile(ready).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(testing::ReadFile(ready).empty());
  int served = 0, asked = 0;
  std::string refused;  // what the requests not served got
  auto until = SteadyClock::now() + 20s;
  while (SteadyClock::now() < until) {
    ++asked;
    const char* target = asked % 2 ? "/v2/uptime" : "/v2/systemInfo?type=base";
    const auto sent = SteadyClock::now();
    // A client locked out would wait for the attack's end (24 s); 10 s leaves a
    // loaded machine's single I/O thread the time to reach it.
    auto r = Http(port_, HttpCall("GET", target).Timeout(10s));
    if (r && r->status == 200) {
      ++served;
    } else {
      refused += std::string(target) + " after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent).count()) +
                 " ms: " + (r ? "status " + std::to_string(r->status) : r.error().Text()) + "\n";
    }
    std::this_thread::sleep_for(500ms);
  }
  auto big = runClient({"bigfield", std::to_string(port_), std::to_string(70 * 1024)});
  EXPECT_EQ(big["status"], "HTTP/1.1 431 Request Header Fields Too Large") << big.dump();
  EXPECT_EQ(big["closed"], true);
  EXPECT_LT(big["seconds"].get<double>(), 2.0);
  auto result = attack.get();
  EXPECT_EQ(served, asked) << refused;
  // The attack was real: its connections were closed and reopened.
  EXPECT_GT(result["reopened"].get<int>(), 0) << result.dump();
}

// Request bodies that never finish are held only up to the server's budget,
// and the memory they took goes back when they close.
TEST_F(Hostile, UnfinishedBodiesAreBoundedAndGiveTheirMemoryBack) {
  start();
  malloc_trim(0);
  long long before = rssKiB();
  std::atomic<long long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      long long now = rssKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto held = runClient({"bodies", std::to_string(port_), "300", std::to_string(1 << 20), "2"}, 120s);
  // After they closed, a moment for the heap to be trimmed.
  std::this_thread::sleep_for(1500ms);
  sampling = false;
  sampler.join();
  long long after = rssKiB();
  EXPECT_GT(held["sent"].get<int>() + held["refused"].get<int>(), 0) << held.dump();
  long long budgetKiB = static_cast<long long>(kApiMaxBufferedBodyBytes >> 10);
  EXPECT_LT(peak - before, budgetKiB * residentWeight() + 64 * 1024)
      << "peak " << peak << " KiB from " << before << " KiB";
  // The sanitizer's allocator keeps freed memory in quarantine.
  if (!underSanitizer()) {
    EXPECT_LT(after - before, 24 * 1024) << "after " << after << " KiB from " << before << " KiB";
  }
  auto r = Http(port_, HttpCall("GET", "/v2/uptime").Timeout(5s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A body that hides a second request gets 400 and a closed connection, and the
// hidden request is never answered.
TEST_F(Hostile, SmuggledRequestsAreRefusedAndTheirConnectionClosed) {
  start();
  auto res = runClient({"smuggle", std::to_string(port_)});
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(res.size(), 4u);
  for (const auto& [name, c] : res.items()) {
    EXPECT_EQ(c["status"], "HTTP/1.1 400 Bad Request") << name;
    EXPECT_EQ(c["answers"], 1) << name;
    EXPECT_EQ(c["closed"], true) << name;
  }
  EXPECT_EQ(actions_->count(), 0u);
}

}  // namespace
}  // namespace ordanix::services
