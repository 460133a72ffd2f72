// The routing layer without sockets: route choice, media types, path
// parameters, the filters' order, and the route table's metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/rest.h"
#include "services/serve.h"

namespace ordanix::services {
namespace {

http::HttpRequest makeRequest(std::string method, std::string target,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::HttpRequest r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.query = http::ParseQuery(r.rawQuery);
  // A broken escape ("%zz") has no decoded path; the container routes on rawPath.
  r.path = http::PercentDecode(r.rawPath, false).value_or(r.rawPath);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// A container whose handlers answer with their name and path parameters.
rest::Container testContainer() {
  rest::Container c;
  auto echo = [](std::string name) {
    return [name](rest::Request& req, rest::Response& res) {
      std::string body = name;
      for (const auto& [k, v] : req.pathParams) body += " " + k + "=" + v;
      res.SetContent(body, "text/plain");
    };
  };
  rest::WebService a("/");
  a.Consumes({"application/json"}).Produces({"application/json"});
  a.Add("GET", "v2/item/{id}", echo("get"));
  a.Add("POST", "v2/item/{id}", echo("post"));
  a.Add("GET", "v2/item/special", echo("special"));
  a.Add("GET", "k/{r}/{g}/{v}", echo("three"));
  a.Add("GET", "k/{r}/{v}", echo("two"));
  c.Add(std::move(a));
  rest::WebService b("/refresh");
  b.Consumes({"application/json", "application/xml"}).Produces({"application/json", "application/xml"});
  b.Add("POST", "/tenant", echo("refresh"));
  c.Add(std::move(b));
  return c;
}

TEST(Routing, ChoiceStatusesAndParameters) {
  auto c = testContainer();
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;  // "" to skip
  };
  const std::vector<Case> cases = {
      {"GET", "/v2/item/42", {}, 200, "get id=42"},
      {"GET", "/v2/item/a%2Fb", {}, 200, "get id=a/b"},           // an encoded slash stays in the parameter
      {"GET", "//v2//item/7/", {}, 200, "get id=7"},              // empty segments ignored
      {"GET", "/v2/item/special", {}, 200, "special"},            // a literal beats a template
      {"POST", "/v2/item/special", {{"Content-Type", "application/json"}}, 200, "post id=special"},
      {"GET", "/k/pods/v1", {}, 200, "two r=pods v=v1"},
      {"GET", "/k/deploy/apps/v1", {}, 200, "three r=deploy g=apps v=v1"},
      {"GET", "/v2/item", {}, 404, "404: Page Not Found"},
      {"GET", "/nowhere", {}, 404, ""},
      {"DELETE", "/v2/item/1", {}, 405, "405: Method Not Allowed"},
      {"GET", "/refresh/tenant", {}, 405, ""},
      {"POST", "/v2/item/1", {{"Content-Type", "application/xml"}}, 415, "415: Unsupported Media Type"},
      {"POST", "/v2/item/1", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200, "post id=1"},
      {"POST", "/v2/item/1", {}, 200, "post id=1"},  // no Content-Type: taken as JSON
      {"POST", "/refresh/tenant", {{"Content-Type", "application/xml"}}, 200, "refresh"},
      {"POST", "/refresh/tenant", {{"Content-Type", "text/plain"}}, 415, ""},
      {"GET", "/v2/item/1", {{"Accept", "text/html"}}, 406, "406: Not Acceptable"},
      {"GET", "/v2/item/1", {{"Accept", "text/html, application/*;q=0.5"}}, 200, ""},
      {"GET", "/v2/item/1", {{"Accept", "application/json;q=0"}}, 406, ""},
      // q=0 in any spelling is "not acceptable".
      {"GET", "/v2/item/1", {{"Accept", "application/json;q=0.0000"}}, 406, ""},
      {"GET", "/v2/item/1", {{"Accept", "application/json; Q=0."}}, 406, ""},
      {"GET", "/v2/item/1", {{"Accept", "application/json;level=1;q=0.000"}}, 406, ""},
      {"GET", "/v2/item/1", {{"Accept", "application/json;q=0.001"}}, 200, ""},
      // The most specific range decides.
      {"GET", "/v2/item/1", {{"Accept", "application/json;q=0, */*"}}, 406, ""},
      {"GET", "/v2/item/1", {{"Accept", "*/*;q=0, application/json"}}, 200, ""},
      {"GET", "/v2/item/1", {{"Accept", "application/*;q=0.0, */*;q=1"}}, 406, ""},
      {"GET", "/v2/item/1", {{"Accept", "*/*"}}, 200, ""},
      {"GET", "/v2/item/%zz", {}, 400, ""},
  };
  for (const auto& k : cases) {
    auto req = makeRequest(k.method, k.target, k.headers);
    http::HttpResponse res;
    c.Dispatch(req, res);
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.target;
    if (*k.body) {
      EXPECT_EQ(res.body, k.body) << k.method << " " << k.target;
    }
  }
  auto req = makeRequest("PUT", "/v2/item/1");
  http::HttpResponse res;
  c.Dispatch(req, res);
  EXPECT_EQ(res.headers.Get("Allow"), "GET, POST");
  EXPECT_EQ(c.AllowedMethods("/v2/item/9"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_TRUE(c.AllowedMethods("/none").empty());
}

TEST(Routing, MaskQueryValueHidesOnlyThatParameter) {
  struct Case {
    const char* target;
    const char* logged;
  };
  const Case cases[] = {
      {"/v2/k8s/svc?name=web&cls_config=YWJj%2Bx%3D%3D&namespace=shop",
       "/v2/k8s/svc?name=web&cls_config=******&namespace=shop"},
      {"/v2/k8s/node?cls_config=abc", "/v2/k8s/node?cls_config=******"},
      {"/v2/k8s/node?cls%5Fconfig=abc&cls_config=def", "/v2/k8s/node?cls%5Fconfig=******&cls_config=******"},
      {"/v2/k8s/node?cls_config=", "/v2/k8s/node?cls_config=******"},
      {"/v2/k8s/node?cls_configs=abc&xcls_config=abc&cls_config", "/v2/k8s/node?cls_configs=abc&xcls_config=abc&cls_config"},
      {"/v2/uptime", "/v2/uptime"},
      {"/v2/uptime?", "/v2/uptime?"},
      {"/a?&&cls_config=x%zz&", "/a?&&cls_config=******&"},
  };
  for (const auto& c : cases) EXPECT_EQ(rest::MaskQueryValue(c.target, "cls_config"), c.logged) << c.target;
}

TEST(Routing, CorsFilterRefusesOriginsItsPolicyRefuses) {
  auto c = testContainer();
  rest::CorsPolicy p;
  p.exposeHeaders = {"X-My-Header"};
  p.allowedHeaders = {"Content-Type"};
  p.allowedMethods = {"GET", "POST"};
  p.allowOrigin = [](std::string_view o) { return o == "http://good"; };
  c.AddFilter(rest::CorsFilter(p));
  struct Case {
    const char* method;
    const char* origin;  // "" for none
    bool preflight;
    int status;
    const char* allowOrigin;
    const char* body;
  };
  const Case cases[] = {
      {"OPTIONS", "http://good", true, 200, "http://good", ""},
      {"OPTIONS", "http://evil", true, 200, "", ""},
      {"GET", "http://good", false, 200, "http://good", "get id=1"},
      {"GET", "http://evil", false, 200, "", "get id=1"},  // the browser keeps the answer from the page
      {"POST", "http://good", false, 200, "http://good", "post id=1"},
      {"POST", "http://evil", false, 403, "", "403: Forbidden"},  // never reaches the handler
      {"POST", "null", false, 403, "", "403: Forbidden"},
      {"POST", "", false, 200, "", "post id=1"},
  };
  for (const auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*k.origin) headers.emplace_back("Origin", k.origin);
    if (k.preflight) headers.emplace_back("Access-Control-Request-Method", "POST");
    http::HttpResponse res;
    c.Dispatch(makeRequest(k.method, "/v2/item/1", headers), res);
    std::string what = std::string(k.method) + " from " + k.origin;
    EXPECT_EQ(res.status, k.status) << what;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), k.allowOrigin) << what;
    EXPECT_EQ(res.headers.Has("Access-Control-Allow-Methods"), k.preflight && *k.allowOrigin) << what;
    EXPECT_EQ(res.headers.Has("Access-Control-Expose-Headers"), !k.preflight && *k.allowOrigin) << what;
    EXPECT_EQ(res.body, k.body) << what;
  }
}

TEST(Routing, FiltersRunInOrderAndMayAnswer) {
  auto c = testContainer();
  std::string trace;
  c.AddFilter([&](rest::Request& req, rest::Response& res, rest::FilterChain& chain) {
    trace += "1";
    chain.ProcessFilter(req, res);
    trace += "1'";
  });
  c.AddFilter([&](rest::Request& req, rest::Response& res, rest::FilterChain& chain) {
    trace += "2";
    if (req.http.headers.Has("X-Stop")) {
      res.status = 299;
      return;
    }
    chain.ProcessFilter(req, res);
  });
  http::HttpResponse res;
  c.Dispatch(makeRequest("GET", "/v2/item/1"), res);
  EXPECT_EQ(trace, "121'");
  EXPECT_EQ(res.body, "get id=1");
  trace.clear();
  http::HttpResponse stopped;
  c.Dispatch(makeRequest("GET", "/v2/item/1", {{"X-Stop", "1"}}), stopped);
  EXPECT_EQ(trace, "121'");
  EXPECT_EQ(stopped.status, 299);
  EXPECT_TRUE(stopped.body.empty());
  // Filters run for requests that match no route too.
  trace.clear();
  http::HttpResponse missing;
  c.Dispatch(makeRequest("GET", "/nowhere"), missing);
  EXPECT_EQ(trace, "121'");
  EXPECT_EQ(missing.status, 404);
}

TEST(RouteTable, ThirteenRoutesAndTheRefreshWithTheirMetadata) {
  rest::Container c;
  RegisterTo(c, std::make_shared<const BaseResource>(ResourceDeps{}));  // no route is called
  ASSERT_EQ(c.Services().size(), 2u);
  const auto& main = c.Services()[0];
  EXPECT_EQ(main.Root(), "/");
  std::vector<std::string> got;
  for (const auto& r : main.Routes()) got.push_back(r.method + " " + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "GET /uptime", "GET /v1/uptime", "GET /v1/zqNodeHello", "GET /v2/uptime", "GET /v2/systemInfo",
                     "POST /v2/service/{name}", "POST /v2/process/{pid}", "GET /v2/nodeHello", "GET /v2/k8s/svc",
                     "GET /v2/k8s/ingress", "GET /v2/k8s/node", "GET /v2/k8s/gvr/{resource}/{group}/{version}",
                     "GET /v2/k8s/gvr/{resource}/{version}"}));
  for (const auto& r : main.Routes()) {
    EXPECT_EQ(r.consumes, std::vector<std::string>{"application/json"}) << r.path;
    EXPECT_TRUE(r.doc.text.starts_with("方法描述: ")) << r.path;
    EXPECT_EQ(r.doc.version, r.path == "/uptime" ? "" : r.path.substr(1, 2)) << r.path;
    for (const auto& p : r.doc.params) EXPECT_EQ(p.collectionFormat, "csv");
  }
  const auto& node = main.Routes()[2];
  ASSERT_EQ(node.doc.params.size(), 3u);
  EXPECT_EQ(node.doc.params[0].name, "ip");
  EXPECT_EQ(node.doc.params[1].type, "int");
  EXPECT_EQ(main.Routes()[8].doc.params.size(), 5u);   // svc
  EXPECT_EQ(main.Routes()[10].doc.params.size(), 4u);  // node: name, no namespace
  EXPECT_EQ(main.Routes()[11].doc.params.back().name, "namespace");

  const auto& refresh = c.Services()[1];
  EXPECT_EQ(refresh.Root(), "/refresh");
  ASSERT_EQ(refresh.Routes().size(), 1u);
  EXPECT_EQ(refresh.Routes()[0].method + " " + refresh.Routes()[0].path, "POST /refresh/tenant");
  EXPECT_EQ(refresh.Routes()[0].produces, (std::vector<std::string>{"application/json", "application/xml"}));
  EXPECT_TRUE(refresh.Routes()[0].doc.text.empty());
}

}  // namespace
}  // namespace ordanix::services
