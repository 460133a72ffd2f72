// Route choice, media types, filters and entity writing of the REST layer.
#include "services/rest.h"

#include <algorithm>

#include "http/http_text.h"

namespace ordanix::services::rest {

namespace {

// The items of a comma-separated header value, trimmed, empty ones dropped.
std::vector<std::string_view> splitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    std::size_t c = v.find(',');
    std::string_view item = http::TrimOws(v.substr(0, c));
    if (!item.empty()) out.push_back(item);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return out;
}

// "type/subtype" of a media range, without parameters.
std::string_view mediaType(std::string_view v) { return http::TrimOws(v.substr(0, v.find(';'))); }

// How closely `range` covers `type`: 2 exactly, 1 as "type/*", 0 as "*/*", -1 not at all.
int matchLevel(std::string_view range, std::string_view type) {
  if (range == "*/*" || range == "*") return 0;
  if (http::EqualFold(range, type)) return 2;
  if (range.size() > 2 && range.ends_with("/*")) {
    std::size_t slash = type.find('/');
    if (slash != std::string_view::npos && http::EqualFold(range.substr(0, range.size() - 1), type.substr(0, slash + 1)))
      return 1;
  }
  return -1;
}

bool mediaMatches(std::string_view range, std::string_view type) { return matchLevel(range, type) >= 0; }

// True when the item's "q" parameter is zero: "0", "0.", "0.000" and any count
// of zero digits. A missing or unreadable weight counts as acceptable.
bool zeroQuality(std::string_view item) {
  for (std::size_t semi = item.find(';'); semi != std::string_view::npos; semi = item.find(';')) {
    item.remove_prefix(semi + 1);
    std::string_view param = http::TrimOws(item.substr(0, item.find(';')));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !http::EqualFold(http::TrimOws(param.substr(0, eq)), "q")) continue;
    std::string_view v = http::TrimOws(param.substr(eq + 1));
    return !v.empty() && v.front() == '0' && v.find_first_not_of("0.") == std::string_view::npos &&
           std::count(v.begin(), v.end(), '.') <= 1;
  }
  return false;
}

// True when the most specific media range of the Accept value that covers
// `type` has a non-zero quality ("application/json;q=0, */*" refuses JSON).
bool accepts(std::string_view accept, std::string_view type) {
  int best = -1;
  bool ok = false;
  for (auto item : splitList(accept)) {
    int level = matchLevel(mediaType(item), type);
    if (level > best) {
      best = level;
      ok = !zeroQuality(item);
    }
  }
  return ok;
}

bool hasBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// A template's segments match the request's: literals exactly, "{x}" any one segment.
bool matches(const std::vector<std::string>& tmpl, const std::vector<std::string>& segs) {
  if (tmpl.size() != segs.size()) return false;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const auto& t = tmpl[i];
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') continue;
    if (t != segs[i]) return false;
  }
  return true;
}

int literalCount(const std::vector<std::string>& tmpl) {
  int n = 0;
  for (const auto& t : tmpl) n += !(t.size() >= 2 && t.front() == '{' && t.back() == '}');
  return n;
}

void plainAnswer(Response& res, int status, std::string text) {
  res.status = status;
  res.SetContent(std::move(text), "text/plain; charset=utf-8");
}

}  // namespace

std::string MaskQueryValue(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    auto key = http::PercentDecode(pair.substr(0, eq), true);
    if (eq != std::string_view::npos && key && *key == name) {
      out.append(pair.substr(0, eq + 1));
      out += "******";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> SplitPath(std::string_view rawPath) {
  std::vector<std::string> out;
  while (!rawPath.empty()) {
    std::size_t s = rawPath.find('/');
    std::string_view seg = rawPath.substr(0, s);
    if (!seg.empty()) {
      auto d = http::PercentDecode(seg, false);
      if (!d) return std::nullopt;
      out.push_back(std::move(*d));
    }
    if (s == std::string_view::npos) break;
    rawPath.remove_prefix(s + 1);
  }
  return out;
}

std::string Request::PathParameter(std::string_view name) const {
  for (const auto& [k, v] : pathParams)
    if (k == name) return v;
  return "";
}

std::optional<std::string> Request::QueryParameter(std::string_view name) const {
  for (const auto& [k, v] : http.query)
    if (k == name) return v;
  return std::nullopt;
}

WebService::WebService(std::string root) : root_(std::move(root)) {}

WebService& WebService::Consumes(std::vector<std::string> types) {
  consumes_ = std::move(types);
  return *this;
}

WebService& WebService::Produces(std::vector<std::string> types) {
  produces_ = std::move(types);
  return *this;
}

Route& WebService::Add(std::string method, std::string_view subPath, Handler handler, RouteDoc doc) {
  Route r;
  r.method = std::move(method);
  std::string path = root_;
  if (path.empty() || path.back() != '/') path += '/';
  while (!subPath.empty() && subPath.front() == '/') subPath.remove_prefix(1);
  path += subPath;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  r.path = path;
  // Templates are our own literals: no escapes to decode.
  for (std::string_view p = path; !p.empty();) {
    std::size_t s = p.find('/');
    if (s != 0) r.segments.emplace_back(p.substr(0, s));
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  r.handler = std::move(handler);
  r.doc = std::move(doc);
  r.consumes = consumes_;
  r.produces = produces_;
  routes_.push_back(std::move(r));
  return routes_.back();
}

void FilterChain::ProcessFilter(Request& req, Response& res) {
  if (next_ < container_.filters_.size()) {
    const Filter& f = container_.filters_[next_++];
    f(req, res, *this);
    return;
  }
  container_.route(req, res);
}

void Container::Add(WebService ws) { services_.push_back(std::move(ws)); }

void Container::AddFilter(Filter f) { filters_.push_back(std::move(f)); }

void Container::Dispatch(const http::HttpRequest& in, http::HttpResponse& out) const {
  Request req{in, nullptr, {}};
  FilterChain chain(*this);
  chain.ProcessFilter(req, out);
}

bool Container::Quick(const http::HttpRequest& req) const {
  if (req.method == "OPTIONS") return true;
  auto segs = SplitPath(req.rawPath);
  if (!segs) return true;
  for (const auto& ws : services_)
    for (const auto& r : ws.Routes()) {
      bool methodOk = r.method == req.method || (req.method == "HEAD" && r.method == "GET");
      if (methodOk && !r.quick && matches(r.segments, *segs)) return false;
    }
  return true;
}

std::vector<std::string> Container::AllowedMethods(std::string_view rawPath) const {
  std::vector<std::string> out;
  auto segs = SplitPath(rawPath);
  if (!segs) return out;
  for (const auto& ws : services_)
    for (const auto& r : ws.Routes())
      if (matches(r.segments, *segs) && std::find(out.begin(), out.end(), r.method) == out.end())
        out.push_back(r.method);
  return out;
}

void Container::route(Request& req, Response& res) const {
  auto segs = SplitPath(req.http.rawPath);
  if (!segs) return plainAnswer(res, 400, "400: Bad Request");
  std::vector<const Route*> byPath;
  for (const auto& ws : services_)
    for (const auto& r : ws.Routes())
      if (matches(r.segments, *segs)) byPath.push_back(&r);
  if (byPath.empty()) return plainAnswer(res, 404, "404: Page Not Found");

  const Route* chosen = nullptr;
  std::string allow;
  for (const Route* r : byPath) {
    if (allow.find(r->method) == std::string::npos) {
      if (!allow.empty()) allow += ", ";
      allow += r->method;
    }
    bool methodOk = r->method == req.http.method || (req.http.method == "HEAD" && r->method == "GET");
    if (methodOk && (!chosen || literalCount(r->segments) > literalCount(chosen->segments))) chosen = r;
  }
  if (!chosen) {
    res.headers.Set("Allow", allow);
    return plainAnswer(res, 405, "405: Method Not Allowed");
  }

  if (hasBody(req.http.method) && !chosen->consumes.empty()) {
    std::string ct = req.http.headers.Get("Content-Type");
    if (!http::TrimOws(ct).empty()) {
      std::string_view type = mediaType(ct);
      bool ok = std::any_of(chosen->consumes.begin(), chosen->consumes.end(),
                            [&](const std::string& c) { return mediaMatches(c, type); });
      if (!ok) return plainAnswer(res, 415, "415: Unsupported Media Type");
    }
  }
  std::string accept = req.http.headers.Get("Accept");
  if (!http::TrimOws(accept).empty() && !chosen->produces.empty()) {
    bool ok = std::any_of(chosen->produces.begin(), chosen->produces.end(),
                          [&](const std::string& p) { return accepts(accept, p); });
    if (!ok) return plainAnswer(res, 406, "406: Not Acceptable");
  }

  req.route = chosen;
  for (std::size_t i = 0; i < chosen->segments.size(); ++i) {
    const auto& t = chosen->segments[i];
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}')
      req.pathParams.emplace_back(t.substr(1, t.size() - 2), (*segs)[i]);
  }
  chosen->handler(req, res);
}

Filter CorsFilter(CorsPolicy policy) {
  return [p = std::move(policy)](Request& req, Response& res, FilterChain& chain) {
    std::string origin = req.http.headers.Get("Origin");
    if (origin.empty()) return chain.ProcessFilter(req, res);
    const bool originOk = !p.allowOrigin || p.allowOrigin(origin);
    auto listed = [](const std::vector<std::string>& list, std::string_view v) {
      return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return http::EqualFold(e, v); });
    };
    auto join = [](const std::vector<std::string>& list) {
      std::string s;
      for (const auto& e : list) {
        if (!s.empty()) s += ',';
        s += e;
      }
      return s;
    };

    std::string asked = req.http.headers.Get("Access-Control-Request-Method");
    if (req.http.method == "OPTIONS" && !asked.empty()) {
      // A preflight ends here; without permission headers the browser refuses the call.
      res.status = 200;
      if (!originOk || !std::any_of(p.allowedMethods.begin(), p.allowedMethods.end(),
                                    [&](const std::string& m) { return m == asked; }))
        return;
      std::string wanted;
      for (const auto& v : req.http.headers.GetAll("Access-Control-Request-Headers")) {
        for (auto h : splitList(v)) {
          if (!listed(p.allowedHeaders, h)) return;
          if (!wanted.empty()) wanted += ',';
          wanted += h;
        }
      }
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Access-Control-Allow-Methods", join(p.allowedMethods));
      if (!wanted.empty()) res.headers.Set("Access-Control-Allow-Headers", wanted);
      if (p.allowCredentials) res.headers.Set("Access-Control-Allow-Credentials", "true");
      if (p.maxAge > 0) res.headers.Set("Access-Control-Max-Age", std::to_string(p.maxAge));
      return;
    }
    if (originOk) {
      res.headers.Set("Access-Control-Allow-Origin", origin);
      if (!p.exposeHeaders.empty()) res.headers.Set("Access-Control-Expose-Headers", join(p.exposeHeaders));
      if (p.allowCredentials) res.headers.Set("Access-Control-Allow-Credentials", "true");
    } else if (const auto& m = req.http.method; m != "GET" && m != "HEAD" && m != "OPTIONS") {
      // Without permission headers a page cannot read the answer, but a POST it
      // sends without a preflight would still run: refuse it here.
      return plainAnswer(res, 403, "403: Forbidden");
    }
    chain.ProcessFilter(req, res);
  };
}

Filter OptionsFilter(const Container& container) {
  return [&container](Request& req, Response& res, FilterChain& chain) {
    if (req.http.method != "OPTIONS") return chain.ProcessFilter(req, res);
    std::string allow;
    for (const auto& m : container.AllowedMethods(req.http.rawPath)) {
      if (!allow.empty()) allow += ',';
      allow += m;
    }
    // No route has this path: not found, as for any other method.
    if (allow.empty()) return plainAnswer(res, 404, "404: Page Not Found");
    res.status = 200;
    res.headers.Set("Allow", allow);
  };
}

void WriteJson(Response& res, int status, std::string_view compactJson) {
  std::string body = errcode::IndentJson(compactJson);
  body += '\n';
  res.status = status;
  res.SetContent(std::move(body), "application/json");
}

void WriteEntity(const Request& req, Response& res, int status, const errcode::ApiResponse& body) {
  bool xml = false;
  if (req.route) {
    const auto& p = req.route->produces;
    bool canXml = std::find(p.begin(), p.end(), "application/xml") != p.end();
    std::string accept = req.http.headers.Get("Accept");
    xml = canXml && !http::TrimOws(accept).empty() && accepts(accept, "application/xml") && !accepts(accept, "application/json");
  }
  if (xml) {
    if (auto text = body.Xml()) {
      res.status = status;
      res.SetContent(std::move(*text), "application/xml");
      return;
    }
  } else if (auto text = body.Json()) {
    return WriteJson(res, status, *text);
  }
  plainAnswer(res, 500, "500: Internal Server Error");
}

}  // namespace ordanix::services::rest
