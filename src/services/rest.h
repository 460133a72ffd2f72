// The routing layer of the REST API on the HTTP server wrapper: web services
// with a root path, routes with a method and a path template ("{name}" segments),
// the media types a service consumes and produces, and container filters that
// run in the order added, before the route is chosen.
//
//   rest::WebService ws("/");
//   ws.Consumes({"application/json"}).Produces({"application/json"});
//   ws.Add("GET", "v2/uptime", handler, {.text = "...", .version = "v2"});
//   rest::Container c;
//   c.Add(std::move(ws));
//   c.AddFilter(rest::CorsFilter(policy));
//   server.HandleAny([&c](const auto& req, auto& res) { c.Dispatch(req, res); });
//
// Route choice, after the filters: no route whose template matches the path →
// 404; none of them with the method → 405 (with Allow); a body (POST, PUT,
// PATCH) whose Content-Type the route does not consume → 415 (a request without
// Content-Type is taken as the route's first type); an Accept that names none of
// the route's types → 406. Empty path segments are ignored, so "/v2/uptime/"
// is "/v2/uptime". Path parameters are the raw segments percent-decoded (an
// encoded "/" stays inside its parameter).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errcode.h"
#include "http/http_server.h"

namespace ordanix::services::rest {

// Documentation metadata of a route; kept in the table, never served.
struct ParamDoc {
  std::string name;
  std::string type;  // "string", "int"
  std::string description;
  std::string collectionFormat = "csv";
  bool required = false;
};

struct RouteDoc {
  std::string text;
  std::string version;
  std::vector<ParamDoc> params;
};

struct Route;

// A request on its way through the filters and to its handler.
struct Request {
  const http::HttpRequest& http;
  const Route* route = nullptr;  // set once the route is chosen
  std::vector<std::pair<std::string, std::string>> pathParams;

  // "" when absent.
  std::string PathParameter(std::string_view name) const;
  // The first value, nullopt when the parameter is absent.
  std::optional<std::string> QueryParameter(std::string_view name) const;
};

using Response = http::HttpResponse;
using Handler = std::function<void(Request&, Response&)>;

struct Route {
  std::string method;
  std::string path;  // root joined with the route's own path
  std::vector<std::string> segments;
  Handler handler;
  RouteDoc doc;
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  // The handler never blocks and takes microseconds: it may run on an I/O thread.
  bool quick = false;
};

class WebService {
 public:
  explicit WebService(std::string root);
  WebService& Consumes(std::vector<std::string> types);
  WebService& Produces(std::vector<std::string> types);
  // `subPath` is joined to the root ("v2/uptime" under "/" is "/v2/uptime").
  Route& Add(std::string method, std::string_view subPath, Handler handler, RouteDoc doc = {});

  const std::string& Root() const { return root_; }
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::string root_;
  std::vector<std::string> consumes_;
  std::vector<std::string> produces_;
  std::vector<Route> routes_;
};

class Container;

// Calls the next filter, or chooses the route and calls its handler after the last.
class FilterChain {
 public:
  void ProcessFilter(Request& req, Response& res);

 private:
  friend class Container;
  FilterChain(const Container& c) : container_(c) {}
  const Container& container_;
  std::size_t next_ = 0;
};

using Filter = std::function<void(Request&, Response&, FilterChain&)>;

class Container {
 public:
  void Add(WebService ws);
  void AddFilter(Filter f);
  // Runs the filters and the route. Safe to call from many threads once set up.
  void Dispatch(const http::HttpRequest& in, http::HttpResponse& out) const;
  // True when the container answers `req` without a slow handler: a filter's
  // answer (OPTIONS), no route (404, 405, 400), or only quick routes with its method.
  bool Quick(const http::HttpRequest& req) const;
  // The methods of every route whose template matches `rawPath`, in table order.
  std::vector<std::string> AllowedMethods(std::string_view rawPath) const;
  const std::vector<WebService>& Services() const { return services_; }

 private:
  friend class FilterChain;
  void route(Request& req, Response& res) const;
  std::vector<WebService> services_;
  std::vector<Filter> filters_;
};

// Cross-origin policy.
struct CorsPolicy {
  std::vector<std::string> exposeHeaders;
  std::vector<std::string> allowedHeaders;
  std::vector<std::string> allowedMethods;
  // The Origin header's value → accepted; none accepts every origin.
  std::function<bool(std::string_view origin)> allowOrigin;
  bool allowCredentials = false;
  int maxAge = 0;  // seconds; 0 sends none
};

// A request without Origin passes untouched. A preflight (OPTIONS with
// Access-Control-Request-Method) is answered here: with the permission headers
// when its origin, its method and every header asked for are allowed, else
// without them. Other requests from an accepted origin get Allow-Origin and
// Expose-Headers; from a refused one, GET, HEAD and OPTIONS pass on without
// them, and any other method is answered 403 without reaching its handler (a
// browser sends a body-less-typed POST without a preflight).
Filter CorsFilter(CorsPolicy policy);
// OPTIONS is answered with the allowed methods of the path ("Allow"); others pass on.
Filter OptionsFilter(const Container& container);

// Writes `compactJson` indented, with a final line feed, as application/json.
void WriteJson(Response& res, int status, std::string_view compactJson);
// Writes an envelope as JSON, or as XML when the route produces XML and the
// client accepts XML but not JSON.
void WriteEntity(const Request& req, Response& res, int status, const errcode::ApiResponse& body);

// `target` (path and query) with the value of every query parameter named
// `name` (after percent-decoding) replaced by "******": for log lines.
std::string MaskQueryValue(std::string_view target, std::string_view name);

// Splits a raw path into its non-empty segments, percent-decoded; nullopt for a broken escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view rawPath);

}  // namespace ordanix::services::rest
