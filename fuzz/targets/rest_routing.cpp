// Fuzzes the REST routing layer with whole requests: target (path and query
// readers, the log line's masking), method, media-type headers, CORS headers
// (the origin allow-list) and a JSON body, through a container shaped like the
// API's, with the CORS and OPTIONS filters; and the message templates and cause
// texts that answers are built from.
//
// Input: fields separated by '\n': method, target, Content-Type, Accept, Origin,
// Access-Control-Request-Headers, then the body (the rest).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/errcode.h"
#include "api/i18n.h"
#include "base/json.h"
#include "services/cors.h"
#include "services/rest.h"

namespace {

using namespace ordanix;

struct Operation {
  std::string Operate;
  static constexpr auto JsonFields() { return std::tuple{json::Field("Operate", &Operation::Operate)}; }
};

void handler(services::rest::Request& req, services::rest::Response& res) {
  auto op = json::Read<Operation>(req.http.body);
  errcode::err e = errcode::Success.New();
  if (op) e.WithID(op->Operate);
  for (const char* name : {"type", "process_limit", "ip", "port_start"})
    if (auto v = req.QueryParameter(name)) e.WithVars({{name, *v}});
  e.WithData(errcode::Payload::Raw(json::Write(req.PathParameter("name"))));
  services::rest::WriteEntity(req, res, 200, e.ToApiResponse(nullptr));
  // What we write must read back as JSON.
  if (res.headers.Get("Content-Type") == "application/json" && !json::ParseAny(res.body)) __builtin_trap();
}

const services::rest::Container& container() {
  static const services::rest::Container* c = [] {
    auto* c = new services::rest::Container();
    services::rest::WebService ws("/");
    ws.Consumes({"application/json"}).Produces({"application/json"});
    ws.Add("GET", "v2/uptime", handler);
    ws.Add("POST", "v2/service/{name}", handler);
    ws.Add("GET", "v2/k8s/gvr/{name}/{group}/{version}", handler);
    ws.Add("GET", "v2/k8s/gvr/{name}/{version}", handler);
    c->Add(std::move(ws));
    services::rest::WebService r("/refresh");
    r.Consumes({"application/json", "application/xml"}).Produces({"application/json", "application/xml"});
    r.Add("POST", "tenant", handler);
    c->Add(std::move(r));
    services::rest::CorsPolicy p;
    p.exposeHeaders = {"X-My-Header"};
    p.allowedHeaders = {"Content-Type", "Accept"};
    p.allowedMethods = {"GET", "POST"};
    p.allowOrigin = [](std::string_view origin) {
      static const std::vector<std::string> list = {"self", "https://ops.example:8443", "10.0.0.1", "[::1]", "x"};
      return services::cors::OriginAllowed(origin, list, [] {
        return services::cors::HostIdentity{{"console", "localhost"}, {std::string("\x7f\0\0\x01", 4)}};
      });
    };
    c->AddFilter(services::rest::CorsFilter(p));
    c->AddFilter(services::rest::OptionsFilter(*c));
    return c;
  }();
  return *c;
}

std::string_view take(std::string_view& in) {
  std::size_t nl = in.find('\n');
  std::string_view field = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::HttpRequest req;
  req.method = std::string(take(in));
  req.target = std::string(take(in));
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  req.query = http::ParseQuery(req.rawQuery);
  auto path = http::PercentDecode(req.rawPath, false);
  req.path = path ? *path : "";
  for (const char* h : {"Content-Type", "Accept", "Origin", "Access-Control-Request-Headers"}) {
    std::string_view v = take(in);
    if (!v.empty()) req.headers.Add(h, std::string(v));
  }
  req.body = std::string(in);
  http::HttpResponse res;
  container().Dispatch(req, res);
  // The log line keeps everything but the masked value.
  std::string logged = services::rest::MaskQueryValue(req.target, "cls_config");
  if (logged != req.target && logged.find("=******") == std::string::npos) __builtin_trap();

  (void)errcode::WrapError::FromJson(req.body);
  json::Any vars = json::Any::array();
  vars.push_back(json::Any::object({{"a", req.target}}));
  (void)i18n::ProcessString(req.body, vars);
  return 0;
}
