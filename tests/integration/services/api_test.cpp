// The REST API over real HTTP on a free loopback port: gzip on every container
// answer, CORS and OPTIONS, the envelopes byte for byte, the uptime forms, host
// statistics and control endpoints, the refresh, /metrics beside the container.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "config/config.h"
#include "log/logger.h"
#include "services/base.h"
#include "services/nodecheck.h"
#include "services/serve.h"
#include "support/gzip.h"
#include "support/http_client.h"
#include "support/process.h"

namespace ordanix::services {
namespace {

using testing::Http;
using testing::HttpCall;
using testing::HttpReply;

std::string gunzip(const std::string& in) {
  std::size_t trailing = 0;
  auto out = testing::Gunzip(in, &trailing);
  EXPECT_TRUE(out) << "not one complete gzip stream";
  EXPECT_EQ(trailing, 0u) << "bytes after the gzip stream";
  return out.value_or("");
}

struct Fakes {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> readerRuns{0};
  Status operateResult;
  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Rotation r;
    r.file = dir_ / "ordanix.log";
    log::SetForTesting(log::NewLogger("ordanix", log::Level::Info, r, false, true));
    fakes_ = std::make_shared<Fakes>();
    serve(fakeDeps());
  }
  void TearDown() override {
    server_.reset();
    log::SetForTesting(nullptr);
  }

  // The handlers' doubles: the service operation, the readers and the refresh
  // note what they were asked; the kill is the real KillProcess.
  ApiServerDeps fakeDeps() {
    auto f = fakes_;
    ApiServerDeps deps;
    deps.operate = [f](std::string_view name, std::string_view op) -> Status {
      f->note("operate " + std::string(name) + " " + std::string(op));
      return f->operateResult;
    };
    deps.readers.resources = [f](host::Resources&) {
      ++f->readerRuns;
    };
    deps.readers.processes = [f](host::Processes&, std::string_view filter, std::string_view sort, int64_t limit) {
      ++f->readerRuns;
      f->note("ps " + std::string(filter) + "|" + std::string(sort) + "|" + std::to_string(limit));
    };
    deps.readers.units = [f](std::string_view pattern) -> Result<std::vector<host::UnitStatus>> {
      ++f->readerRuns;
      f->note("units " + std::string(pattern));
      return std::vector<host::UnitStatus>{{"zq-a.service", "A", "loaded", "active", "running"}};
    };
    deps.refreshTenants = [f] { f->note("refresh"); };
    return deps;
  }
  // The fixture's server, on a free port, built anew with `deps`.
  void serve(ApiServerDeps deps) {
    server_.reset();
    auto o = ApiServerOptions();
    o.port = 0;
    server_ = std::make_unique<ApiServer>(o, std::move(deps));
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }
  // The fakes with other stats readers.
  void serveReaders(StatsReaders readers) {
    auto deps = fakeDeps();
    deps.readers = std::move(readers);
    serve(std::move(deps));
  }

  HttpReply call(HttpCall c) {
    auto r = Http(port_, c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : HttpReply{};
  }
  HttpReply get(const std::string& target) { return call(HttpCall("GET", target)); }
  HttpReply post(const std::string& target, std::string body, std::string type = "application/json") {
    return call(HttpCall("POST", target).Body(std::move(body)).Header("Content-Type", std::move(type)));
  }
  // The decoded body of a container answer, which must be gzip.
  std::string body(const HttpReply& r) {
    EXPECT_EQ(r.Header("content-encoding"), "gzip");
    return gunzip(r.body);
  }
  std::string logText() { return testing::ReadFile(dir_ / "ordanix.log"); }

  testing::TempDir dir_;
  std::shared_ptr<Fakes> fakes_;
  std::unique_ptr<ApiServer> server_;
  int port_ = 0;
};

const std::string kBadRequest = "{\n \"id\": \"\",\n \"code\": 1033330102,\n \"message\": \"请求参数错误\"\n}\n";
const std::string kSuccess = "{\n \"id\": \"\",\n \"code\": 0,\n \"message\": \"成功\"\n}\n";

TEST_F(Api, UptimeFormsAreGzipWhateverTheClientAccepts) {
  const std::regex v1(R"(\{\n "code": 0,\n "message": "Success",\n "uptime": [0-9.e+-]+\n\}\n)");
  const std::regex v2(
      R"(\{\n "id": "",\n "code": 0,\n "message": "成功",\n "data": \{\n  "uptime": [0-9.e+-]+\n \}\n\}\n)");
  struct Case {
    const char* target;
    const char* acceptEncoding;  // nullptr: none sent
    const std::regex* form;
  };
  const Case cases[] = {{"/uptime", nullptr, &v1},
                        {"/v1/uptime", "gzip, br", &v1},
                        {"/v2/uptime", nullptr, &v2},
                        {"/v2/uptime", "gzip, br", &v2},
                        {"/v2/uptime", "identity", &v2}};
  for (const auto& c : cases) {
    HttpCall hc("GET", c.target);
    if (c.acceptEncoding) hc.Header("Accept-Encoding", c.acceptEncoding);
    auto r = call(hc);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.target;
    // One gzip layer: decoding once gives the JSON text.
    std::string text = body(r);
    EXPECT_TRUE(std::regex_match(text, *c.form)) << c.target << ": " << text;
  }
}

TEST_F(Api, RoutingAnswersAreGzipAndLogged) {
  struct Case {
    std::string method, target, type;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/nowhere", "", 404},
      {"DELETE", "/v2/uptime", "", 405},
      {"POST", "/v2/service/zq-a", "application/xml", 415},
      {"GET", "/v2/k8s/svc", "", 501},
  };
  for (const auto& c : cases) {
    HttpCall hc(c.method, c.target);
    if (!c.type.empty()) hc.Body("<x/>").Header("Content-Type", c.type);
    auto r = call(hc);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_FALSE(body(r).empty()) << c.target;
  }
  EXPECT_TRUE(fakes_->taken().empty());
  std::string logs = logText();
  EXPECT_NE(logs.find(R"("msg":"[encoding-filter]","serviceName":"ordanix","method":"DELETE","url":"/v2/uptime")"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("method":"GET","url":"/nowhere")"), std::string::npos);
}

TEST_F(Api, MetricsIsServedBesideTheContainer) {
  auto r = call(HttpCall("GET", "/metrics").Header("Origin", "http://a.example"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-encoding"), "");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  EXPECT_TRUE(r.Header("content-type").starts_with("text/plain; version=0.0.4"));
  EXPECT_EQ(logText().find("/metrics"), std::string::npos);
}

// gzip only when the scraper takes it (Prometheus always asks); a weight of 0
// refuses it, "*" offers it.
TEST_F(Api, MetricsNegotiatesGzip) {
  server_.reset();
  const std::string text = "# HELP up x\n# TYPE up gauge\nup 1\n";
  ApiServerDeps deps;
  deps.metrics = [text](const http::HttpRequest&, http::HttpResponse& res) {
    res.SetContent(text, "text/plain; version=0.0.4; charset=utf-8");
  };
  auto o = ApiServerOptions();
  o.port = 0;
  ApiServer s(o, std::move(deps));
  ASSERT_TRUE(s.Start());
  struct Case {
    const char* acceptEncoding;  // nullptr: none sent
    bool gzip;
  };
  const Case cases[] = {{nullptr, false},       {"gzip", true},          {"br, GZIP;q=0.5", true},
                        {"identity", false},    {"gzip;q=0", false},     {"gzip;q=0.000", false},
                        {"gzip;q=0.001", true}, {"*", true},             {"*, gzip;q=0", false},
                        {"x-gzip", true},       {"gzip;q=abc", false},   {"deflate, identity;q=1", false}};
  for (const auto& c : cases) {
    HttpCall hc("GET", "/metrics");
    if (c.acceptEncoding) hc.Header("Accept-Encoding", c.acceptEncoding);
    auto r = Http(s.Port(), hc);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("vary"), "Accept-Encoding");
    const char* name = c.acceptEncoding ? c.acceptEncoding : "(none)";
    if (c.gzip) {
      EXPECT_EQ(r->Header("content-encoding"), "gzip") << name;
      EXPECT_EQ(gunzip(r->body), text) << name;
    } else {
      EXPECT_EQ(r->Header("content-encoding"), "") << name;
      EXPECT_EQ(r->body, text) << name;
    }
  }
}

// /metrics serves GET and HEAD; /status GET and HEAD; a path no route has is
// not found for OPTIONS either.
TEST_F(Api, MethodsOfTheServersOwnPathsAndUnknownOnes) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/metrics", 405, "GET, HEAD"},     {"DELETE", "/metrics", 405, "GET, HEAD"},
      {"OPTIONS", "/metrics", 204, "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/status", 204, "GET, HEAD, OPTIONS"}, {"POST", "/status", 405, "GET, HEAD"},
      {"OPTIONS", "/nowhere", 404, ""},           {"OPTIONS", "/v2/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = call(HttpCall(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST_F(Api, MetricsSeamTakesOverTheExposition) {
  server_.reset();
  ApiServerDeps deps;
  deps.metrics = [](const http::HttpRequest&, http::HttpResponse& res) {
    res.SetContent("up 1\n", "text/plain; version=0.0.4; charset=utf-8");
  };
  auto o = ApiServerOptions();
  o.port = 0;
  ApiServer s(o, std::move(deps));
  ASSERT_TRUE(s.Start());
  auto r = Http(s.Port(), HttpCall("GET", "/metrics"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "up 1\n");
  EXPECT_EQ(r->Header("content-encoding"), "");
}

std::string hostName() {
  char name[256] = {};
  EXPECT_EQ(gethostname(name, sizeof(name) - 1), 0);
  return name;
}

TEST_F(Api, CorsPolicy) {
  // The default allow-list: this host's names and addresses, any scheme and port.
  const std::string own = "http://" + hostName() + ":58086";
  struct Case {
    std::string name;
    std::string origin;
    std::vector<std::pair<std::string, std::string>> headers;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"POST with Content-Type", own,
       {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type"}},
       true},
      {"by address", "https://127.0.0.1:8443",
       {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "Accept"}}, true},
      {"localhost", "http://localhost", {{"Access-Control-Request-Method", "POST"}}, true},
      {"DELETE", own, {{"Access-Control-Request-Method", "DELETE"}}, false},
      {"another header", own,
       {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "Content-Type, X-Token"}},
       false},
      {"another origin", "http://evil.example",
       {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type"}}, false},
      {"own name under another domain", "http://" + hostName() + ".evil.example",
       {{"Access-Control-Request-Method", "POST"}}, false},
      {"null", "null", {{"Access-Control-Request-Method", "POST"}}, false},
  };
  for (const auto& c : cases) {
    HttpCall hc("OPTIONS", "/v2/service/zq-a");
    hc.Header("Origin", c.origin);
    for (const auto& [k, v] : c.headers) hc.Header(k, v);
    auto r = call(hc);
    EXPECT_EQ(r.status, 200) << c.name;
    // Answered by the CORS filter: no gzip, no handler.
    EXPECT_EQ(r.Header("content-encoding"), "") << c.name;
    EXPECT_EQ(r.Header("allow"), "") << c.name;
    EXPECT_EQ(r.Header("access-control-allow-origin"), c.granted ? c.origin : "") << c.name;
    EXPECT_EQ(r.Header("access-control-allow-methods"), c.granted ? "GET,POST" : "") << c.name;
    EXPECT_EQ(r.Header("access-control-allow-credentials"), "") << c.name;
    EXPECT_EQ(r.Header("access-control-max-age"), "") << c.name;
  }
  auto granted = call(HttpCall("OPTIONS", "/v2/uptime")
                          .Header("Origin", own)
                          .Header("Access-Control-Request-Method", "POST")
                          .Header("Access-Control-Request-Headers", "content-type"));
  EXPECT_EQ(granted.Header("access-control-allow-headers"), "content-type");

  // An actual request from this host: allowed and exposed headers, then the handler.
  auto r = call(HttpCall("GET", "/v2/uptime").Header("Origin", own));
  EXPECT_EQ(r.Header("access-control-allow-origin"), own);
  EXPECT_EQ(r.Header("access-control-expose-headers"), "X-My-Header");
  EXPECT_NE(body(r).find("成功"), std::string::npos);
  // From another origin: answered, but without the headers that let a page read it.
  r = call(HttpCall("GET", "/v2/uptime").Header("Origin", "http://other.example"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  EXPECT_EQ(r.Header("access-control-expose-headers"), "");
  EXPECT_TRUE(fakes_->taken().empty());

  // A control call a page elsewhere sends without a preflight (a body without a
  // type) is refused before its handler; without Origin, or from here, it runs.
  r = call(HttpCall("POST", "/v2/service/zq-a").Body(R"({"Operate":"stop"})").Header("Origin", "http://evil.example"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");
  EXPECT_TRUE(fakes_->taken().empty()) << "the operation ran";
  EXPECT_EQ(body(post("/v2/service/zq-a", R"({"Operate":"stop"})")), kSuccess);
  EXPECT_EQ(fakes_->taken(), std::vector<std::string>{"operate zq-a stop"});
  r = call(HttpCall("POST", "/v2/service/zq-a").Body(R"({"Operate":"start"})").Header("Origin", own));
  EXPECT_EQ(body(r), kSuccess);
  EXPECT_EQ(r.Header("access-control-allow-origin"), own);
  EXPECT_EQ(fakes_->taken(), std::vector<std::string>{"operate zq-a start"});

  // The list is read at each request: a reload takes effect at once.
  config::Config cfg;
  cfg.Service.AllowedOrigins = {"https://ops.example"};
  config::Publish(cfg);
  EXPECT_EQ(call(HttpCall("GET", "/v2/uptime").Header("Origin", own)).Header("access-control-allow-origin"), "");
  EXPECT_EQ(call(HttpCall("GET", "/v2/uptime").Header("Origin", "https://ops.example"))
                .Header("access-control-allow-origin"),
            "https://ops.example");
  config::Publish(config::Config{});
}

TEST_F(Api, OptionsAnswersTheMethodsOfThePathWithoutAHandler) {
  auto r = call(HttpCall("OPTIONS", "/v2/service/zq-a"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("allow"), "POST");
  EXPECT_EQ(r.Header("content-encoding"), "");
  EXPECT_EQ(call(HttpCall("OPTIONS", "/v2/k8s/gvr/pods/v1")).Header("allow"), "GET");
  EXPECT_TRUE(fakes_->taken().empty());
  EXPECT_EQ(logText().find("[encoding-filter]"), std::string::npos);
}

TEST_F(Api, SystemInfoTypesAndParameterErrors) {
  struct Case {
    std::string query;
    std::vector<std::string> members;  // top-level data members, in order
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"", {"resources", "processes", "services"}, {"ps |cpu|0", "units zq*"}},
      {"?type=base", {"resources"}, {}},
      {"?type=%20process%20&process_sort_by=MEM&process_limit=-3&process_filter_name=%20php%20",
       {"processes"},
       {"ps php|cpu|-3"}},
      {"?type=process&process_sort_by=mem&process_limit=%2B7", {"processes"}, {"ps |mem|7"}},
      {"?type=service", {"services"}, {"units zq*"}},
  };
  for (const auto& c : cases) {
    auto r = get("/v2/systemInfo" + c.query);
    ASSERT_EQ(r.status, 200);
    auto parsed = json::ParseAny(body(r));
    ASSERT_TRUE(parsed) << c.query;
    const auto& env = *parsed;
    EXPECT_EQ(env["code"], 0) << c.query;
    std::vector<std::string> got;
    for (auto& [k, v] : env["data"].items()) got.push_back(k);
    auto want = c.members;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
    if (env["data"].contains("processes")) {
      EXPECT_EQ(env["data"]["processes"], json::Any::array()) << c.query;
    }
    if (env["data"].contains("services")) {
      EXPECT_EQ(env["data"]["services"][0]["name"], "zq-a.service");
    }
    if (env["data"].contains("resources")) {
      EXPECT_TRUE(env["data"]["resources"].contains("ordanix_uptime"));
    }
    auto calls = fakes_->taken();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.calls) << c.query;
  }
  // The data members come in record order.
  std::string all = body(get("/v2/systemInfo?type=all"));
  EXPECT_LT(all.find("\"resources\""), all.find("\"processes\""));
  EXPECT_LT(all.find("\"processes\""), all.find("\"services\""));
  fakes_->taken();

  fakes_->readerRuns = 0;
  for (std::string q : {"?type=memory", "?type=process&process_limit=abc", "?process_limit=1.5",
                        "?process_limit=99999999999999999999", "?type=all&process_limit=%3Bls"}) {
    EXPECT_EQ(body(get("/v2/systemInfo" + q)), kBadRequest) << q;
  }
  EXPECT_EQ(fakes_->readerRuns.load(), 0) << "a part started before the parameters were checked";
}

// The real readers of this host (the unit listing stays faked: no test talks to
// the host's service manager): every member in place with the right kind.
TEST_F(Api, SystemInfoFromTheRealHostReadersHasEveryMember) {
  StatsReaders readers;  // the real resources and processes readers
  readers.units = [](std::string_view) -> Result<std::vector<host::UnitStatus>> {
    return std::vector<host::UnitStatus>{};
  };
  serveReaders(readers);
  // A runner process of our own, so that the process list has a row to check.
  testing::Child runner({"/bin/bash", "-c", "exec -a zqrunner-shape-check sleep 60"});

  auto parsed = json::ParseAny(body(call(HttpCall("GET", "/v2/systemInfo?type=all&process_filter_name=zqrunner-shape-check")
                                              .Timeout(std::chrono::seconds(60)))));
  ASSERT_TRUE(parsed);
  const auto& data = (*parsed)["data"];
  EXPECT_EQ((*parsed)["code"], 0);
  const auto& res = data["resources"];
  auto hasKinds = [](const json::Any& obj, const std::vector<std::pair<std::string, bool>>& keys, const std::string& where) {
    ASSERT_TRUE(obj.is_object()) << where;
    for (const auto& [k, numeric] : keys) {
      ASSERT_TRUE(obj.contains(k)) << where << " lacks " << k;
      EXPECT_EQ(obj[k].is_number(), numeric) << where << "." << k << " = " << obj[k].dump();
    }
  };
  hasKinds(res["ordanix_uptime"], {{"uptime", true}, {"time_now", true}}, "ordanix_uptime");
  hasKinds(res,
           {{"hostname", false}, {"uptime", true}, {"bootTime", true}, {"procs", true}, {"os", false},
            {"platform", false}, {"kernelVersion", false}, {"kernelArch", false}, {"load1", true}, {"load5", true},
            {"load15", true}, {"running_procs", true}, {"total_procs", true}, {"logical_processor", true}},
           "resources");
  EXPECT_GT(res["logical_processor"].get<double>(), 0);
  EXPECT_GT(res["total_procs"].get<double>(), 0) << "top's task line was not read";
  hasKinds(res["cpu"],
           {{"user", true}, {"nice", true}, {"system", true}, {"idle", true}, {"iowait", true}, {"irq", true},
            {"softirq", true}, {"steal", true}, {"guest", true}},
           "cpu");
  hasKinds(res["memory"], {{"total", true}, {"available", true}, {"used", true}, {"used_percent", true}, {"free", true}},
           "memory");
  EXPECT_GT(res["memory"]["total"].get<double>(), 0);
  EXPECT_LE(res["memory"]["used"].get<double>(), res["memory"]["total"].get<double>());
  // Loopback at least; "network" and "disk" are null only when nothing was found.
  ASSERT_TRUE(res["network"].is_array()) << res["network"].dump();
  for (const auto& nic : res["network"]) {
    hasKinds(nic, {{"name", false}, {"tx", true}, {"rx", true}}, "network");
    EXPECT_TRUE(nic["ipv4"].is_array() && nic["ipv6"].is_array()) << nic.dump();
  }
  ASSERT_TRUE(res["disk"].is_array() || res["disk"].is_null()) << res["disk"].dump();
  if (res["disk"].is_array())
    for (const auto& d : res["disk"])
      hasKinds(d,
               {{"mount", false}, {"fstype", false}, {"total", true}, {"available", true}, {"used", true},
                {"used_percent", true}, {"inodes_total", true}, {"inodes_used", true}, {"inodes_free", true},
                {"inodes_used_percent", true}},
               "disk");

  ASSERT_TRUE(data["processes"].is_array());
  ASSERT_EQ(data["processes"].size(), 1u) << data["processes"].dump();
  const auto& row = data["processes"][0];
  for (const char* k : {"user", "pid", "cpu", "mem", "vsz", "rss", "tty", "stat", "start", "time", "command"})
    EXPECT_TRUE(row.contains(k)) << "process row lacks " << k;
  EXPECT_EQ(row["pid"].dump(), std::to_string(runner.Pid())) << row.dump();
  EXPECT_NE(row["command"].dump().find("zqrunner-shape-check"), std::string::npos) << row.dump();
  EXPECT_TRUE(data["services"].is_null()) << "an empty listing is null";
}

TEST_F(Api, SystemInfoFailedListingIsNullAndLogged) {
  StatsReaders readers;
  readers.resources = [](host::Resources&) {};
  readers.processes = [](host::Processes&, std::string_view, std::string_view, int64_t) {};
  readers.units = [](std::string_view) -> Result<std::vector<host::UnitStatus>> { return Fail("bus down"); };
  serveReaders(readers);
  std::string text = body(get("/v2/systemInfo?type=service"));
  EXPECT_EQ(text, "{\n \"id\": \"\",\n \"code\": 0,\n \"message\": \"成功\",\n \"data\": {\n  \"services\": null\n }\n}\n");
  EXPECT_NE(logText().find(R"("msg":"[ListSystemdUnits]","serviceName":"ordanix","err":"bus down")"), std::string::npos) << logText();
}

TEST_F(Api, ServiceOperations) {
  struct Case {
    std::string body;
    std::string want;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {R"({"Operate":"restart"})", kBadRequest, {}},
      {R"({"Operate":""})", kBadRequest, {}},
      {R"({})", kBadRequest, {}},
      {R"({"Operate":"Stop"})", kBadRequest, {}},
      {R"({"operate":"reload"})", kSuccess, {"operate zq-a.service reload"}},
      {R"({"OPERATE":"start"})", kSuccess, {"operate zq-a.service start"}},
      {R"({"Operate":"stop","x":[1]})", kSuccess, {"operate zq-a.service stop"}},
  };
  for (const auto& c : cases) {
    auto r = post("/v2/service/zq-a.service", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(body(r), c.want) << c.body;
    EXPECT_EQ(fakes_->taken(), c.calls) << c.body;
  }
  fakes_->operateResult = Fail("Job for zq-a.service failed");
  EXPECT_EQ(body(post("/v2/service/zq-a.service", R"({"Operate":"start"})")),
            "{\n \"id\": \"\",\n \"error\": \"Job for zq-a.service failed\",\n \"code\": 1033330402,\n"
            " \"message\": \"\"\n}\n");
  fakes_->taken();

  // An unreadable body: 400 with a plain-text reason, no envelope, no operation.
  for (std::string bad : {"not json", "", R"({"Operate":5})", R"(["stop"])"}) {
    auto r = post("/v2/service/zq-a", bad);
    EXPECT_EQ(r.status, 400) << bad;
    std::string text = body(r);
    EXPECT_FALSE(text.empty()) << bad;
    EXPECT_EQ(text.find("\"code\""), std::string::npos) << bad;
    EXPECT_TRUE(r.Header("content-type").starts_with("text/plain")) << bad;
  }
  EXPECT_TRUE(fakes_->taken().empty());
}

TEST_F(Api, ProcessOperationsSignalOnlyTheGivenLivePid) {
  testing::Child child({"/bin/sleep", "300"});
  std::string pid = std::to_string(child.Pid());
  EXPECT_EQ(body(post("/v2/process/" + pid, R"({"Operate":"term"})")), kBadRequest);
  EXPECT_EQ(body(post("/v2/process/" + pid, R"({"Operate":"Kill"})")), kBadRequest);
  // Texts that are no live positive pid fail before any signal: -1 or a value
  // that wraps to it would signal every process, and this test would not survive.
  for (std::string p : std::vector<std::string>{"abc", "0", "-1", "4294967295", "18446744073709551615", "1e3", "%20" + pid, "1"}) {
    auto text = body(post("/v2/process/" + p, R"({"Operate":"kill"})"));
    EXPECT_NE(text.find("\"code\": 1033330401"), std::string::npos) << p << ": " << text;
    EXPECT_NE(text.find("\"error\": "), std::string::npos) << p;
  }
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(200)), -1) << "the child was signalled";
  // Init is refused with a reason (a kill of it "succeeds" though the kernel drops it).
  EXPECT_NE(body(post("/v2/process/1", R"({"Operate":"kill"})")).find("\"error\": \"refusing to signal process 1: it is the init process\""),
            std::string::npos);
  // A leading "+" is part of a decimal number.
  EXPECT_EQ(body(post("/v2/process/+" + pid, R"({"operate":"kill"})")), kSuccess);
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  auto r = post("/v2/process/" + pid, "{");
  EXPECT_EQ(r.status, 400);
}

TEST_F(Api, RefreshAcceptsJsonAndXmlAndRunsTheRefresher) {
  EXPECT_EQ(body(post("/refresh/tenant", "<anything/>", "application/xml")), kSuccess);
  auto xml = call(HttpCall("POST", "/refresh/tenant").Header("Accept", "application/xml"));
  EXPECT_EQ(xml.Header("content-type"), "application/xml");
  EXPECT_EQ(body(xml), "<ApiResponse><id></id><code>0</code><message>成功</message></ApiResponse>");
  auto both = call(HttpCall("POST", "/refresh/tenant").Header("Accept", "application/xml, application/json"));
  EXPECT_EQ(body(both), kSuccess);
  EXPECT_EQ(fakes_->taken(), (std::vector<std::string>{"refresh", "refresh", "refresh"}));
  // Without a refresher (the cron controller has not run): success, nothing done.
  auto deps = fakeDeps();
  deps.refreshTenants = nullptr;
  serve(std::move(deps));
  EXPECT_EQ(body(post("/refresh/tenant", "")), kSuccess);
  EXPECT_TRUE(fakes_->taken().empty());
}

TEST_F(Api, LongRequestLinesAndASlowHandlerDoNotBlockOthers) {
  std::string big(70 * 1024, 'a');
  auto r = get("/v2/uptime?cls_config=" + big);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(body(r).find("\"uptime\""), std::string::npos);

  // A handler held open (as a full-range node check would be) leaves the others answering.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> entered{false};
  StatsReaders readers;
  readers.resources = [&](host::Resources&) {
    entered = true;
    gate.wait();
  };
  serveReaders(readers);
  std::thread slow([&] { (void)Http(port_, HttpCall("GET", "/v2/systemInfo?type=base")); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v2/uptime").status, 200);
  release.set_value();
  slow.join();
}

TEST_F(Api, ListenFailureIsLoggedAndReturned) {
  auto o = ApiServerOptions();
  o.port = port_;
  ApiServer second(o);
  auto st = second.Start();
  ASSERT_FALSE(st);
  std::string logs = logText();
  EXPECT_NE(logs.find("\"msg\":\"Starting Service server \",\"serviceName\":\"ordanix\",\"address\":\"127.0.0.1:" + std::to_string(port_) + "\""),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\"msg\":\"Service Start Failed.\",\"serviceName\":\"ordanix\",\"error\":\"" + st.error().Text() + "\""), std::string::npos)
      << logs;
  EXPECT_EQ(get("/v2/uptime").status, 200);  // the first server is untouched
}

TEST(ApiStartUp, InitPrintsANonZeroBoundAndTakesTheTimeouts) {
  struct Case {
    int64_t bound;
    std::string out;
  };
  for (const auto& c : {Case{0, ""}, Case{7, "7\n"}, Case{500, "500\n"}}) {
    config::Config cfg;
    cfg.Service.MaxRoutineNum = c.bound;
    cfg.Service.ReadTimeout = 3;
    cfg.Service.WriteTimeout = 4;
    cfg.Service.LongWriteTimeout = 9;
    config::Publish(cfg);
    ::testing::internal::CaptureStdout();
    Init();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(NodeCheckBound(), c.bound == 0 ? 500 : c.bound);
    EXPECT_LT(UptimeSeconds(), 5.0);
    auto o = ApiServerOptions();
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 58089);
    EXPECT_EQ(o.readTimeout, std::chrono::seconds(3));
    EXPECT_EQ(o.idleTimeout, std::chrono::seconds(3));
    EXPECT_EQ(o.writeTimeout, std::chrono::seconds(9));
    EXPECT_GE(o.maxHeaderBytes, 64u * 1024);
  }
  config::Publish(config::Config{});
}

}  // namespace
}  // namespace ordanix::services
