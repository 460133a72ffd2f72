// The REST API server: start-up values, route table, filters, /metrics and the
// owned part that listens.
#include "services/serve.h"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "http/http_text.h"
#include "log/logger.h"
#include "services/base.h"
#include "services/cors.h"
#include "services/nodecheck.h"
#include "services/status_page.h"

namespace ordanix::services {

namespace {

using Clock = std::chrono::steady_clock;

// Written once by Init (before any request), read by every request.
std::atomic<Clock::rep> gStartTicks{Clock::now().time_since_epoch().count()};

// One deflate state per worker thread, reset per answer: setting one up costs
// more than compressing a small envelope.
class Gzipper {
 public:
  Gzipper() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Gzipper() {
    if (ok_) deflateEnd(&z_);
  }
  Gzipper(const Gzipper&) = delete;
  Gzipper& operator=(const Gzipper&) = delete;

  bool Compress(std::string_view in, std::string& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    // A large answer grows its output as it compresses: room for the bound of
    // an incompressible one would be written (made resident) in full and kept
    // with the answer until it is sent.
    constexpr std::size_t kWhole = 1u << 20;
    out.resize(in.size() <= kWhole ? deflateBound(&z_, in.size()) + 32 : in.size() / 16 + 4096);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::size_t used = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      if (used == out.size()) out.resize(out.size() * 2);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(out.size() - used);
      rc = deflate(&z_, Z_FINISH);
      used = out.size() - z_.avail_out;
    }
    if (rc != Z_STREAM_END) return false;
    out.resize(used);
    if (out.capacity() > kWhole && out.capacity() > 2 * used) out.shrink_to_fit();
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

void notImplemented(rest::Request&, rest::Response& res) {
  res.status = 501;
  res.SetContent("501: Not Implemented", "text/plain; charset=utf-8");
}

rest::Handler k8sRoute(const BaseResource& resource, rest::Handler K8sHandlers::*member) {
  const rest::Handler& h = resource.k8s().*member;
  if (h) return h;
  return notImplemented;
}

// A handler of `resource`, which the route keeps alive.
rest::Handler bound(const std::shared_ptr<const BaseResource>& resource,
                    void (BaseResource::*member)(rest::Request&, rest::Response&) const) {
  return [resource, member](rest::Request& req, rest::Response& res) { ((*resource).*member)(req, res); };
}

std::vector<rest::ParamDoc> nodeParams() {
  return {{"ip", "string", "IP地址"},
          {"port_start", "int", "起始端口，检查开始的端口"},
          {"port_end", "int", "结束端口，检查结束的端口"}};
}

std::vector<rest::ParamDoc> k8sParams(bool withName, const char* nameText, bool withNamespace) {
  std::vector<rest::ParamDoc> p = {{"cc_uuid", "string", "租户对应的CC_UUID"},
                                   {"cls_uuid", "string", "K8S集群UUID"},
                                   {"cls_config", "string", "K8S集群kubeconfig"}};
  if (withName) p.push_back({"name", "string", nameText});
  if (withNamespace) p.push_back({"namespace", "string", "命名空间（项目组）"});
  return p;
}

void emptyExposition(const http::HttpRequest&, http::HttpResponse& res) {
  res.SetContent("", "text/plain; version=0.0.4; charset=utf-8");
}

// "q=0.5" as a number in 0..1; nullopt when it is not one.
std::optional<double> qValue(std::string_view param) {
  param = http::TrimOws(param);
  if (param.size() < 2 || (param[0] | 0x20) != 'q' || param[1] != '=') return std::nullopt;
  std::string text(http::TrimOws(param.substr(2)));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double q = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(q >= 0 && q <= 1)) return std::nullopt;
  return q;
}

// The exposition, compressed when the scraper takes gzip; the container's
// routes compress unconditionally in encodingFilter instead.
http::HttpHandler negotiatedMetrics(http::HttpHandler inner) {
  return [inner = std::move(inner)](const http::HttpRequest& req, http::HttpResponse& res) {
    inner(req, res);
    res.headers.Set("Vary", "Accept-Encoding");
    if (res.status != 200 || !AcceptsGzip(req.headers.GetAll("Accept-Encoding"))) return;
    thread_local Gzipper gz;
    std::string out;
    if (!gz.Compress(res.body, out)) return;  // the plain answer is still a valid one
    res.body = std::move(out);
    res.headers.Set("Content-Encoding", "gzip");
  };
}

}  // namespace

void Init() {
  gStartTicks.store(Clock::now().time_since_epoch().count());
  int64_t n = config::Cfg()->Service.MaxRoutineNum;
  if (n != 0) {
    SetNodeCheckBound(n);
    std::printf("%lld\n", static_cast<long long>(n));
    std::fflush(stdout);
  }
}

bool AcceptsGzip(const std::vector<std::string>& acceptEncoding) {
  std::optional<bool> gzip, any;
  for (const auto& field : acceptEncoding) {
    std::string_view rest = field;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::size_t semi = item.find(';');
      std::string_view coding = http::TrimOws(item.substr(0, semi));
      if (coding.empty()) continue;
      // A weight of 0 (or one that does not read) refuses the coding.
      bool takes = true;
      if (semi != std::string_view::npos) {
        auto q = qValue(item.substr(semi + 1));
        takes = q && *q > 0;
      }
      if (http::EqualFold(coding, "gzip") || http::EqualFold(coding, "x-gzip")) gzip = takes;
      else if (coding == "*") any = takes;
    }
  }
  return gzip ? *gzip : any.value_or(false);
}

std::size_t ApiMaxInFlight() {
  constexpr std::size_t kMin = 16, kMax = 256;
  std::size_t byFds = kMax, byMemory = kMax;
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
    byFds = static_cast<std::size_t>(nofile.rlim_cur / 16);
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    byMemory = static_cast<std::size_t>(static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize) >> 24);
  return std::clamp(std::min(byFds, byMemory), kMin, kMax);
}

double UptimeSeconds() {
  auto d = Clock::now().time_since_epoch() - Clock::duration(gStartTicks.load());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

rest::WebService refreshService(std::shared_ptr<const BaseResource> resource) {
  rest::WebService ws("/refresh");
  ws.Consumes({"application/json", "application/xml"}).Produces({"application/json", "application/xml"});
  ws.Add("POST", "/tenant", bound(resource, &BaseResource::refreshTenant));
  return ws;
}

void RegisterTo(rest::Container& container, std::shared_ptr<const BaseResource> resource) {
  const std::string upText = "方法描述: Ordanix服务存活时长";
  const std::string nodeText = "方法描述: 检查节点rpc服务是否存活";
  const std::string gvrText = "方法描述: 获取通过GVR动态获取List";
  rest::WebService ws("/");
  ws.Consumes({"application/json"}).Produces({"application/json"});
  // The uptime answers read a clock: quick enough for the I/O threads.
  ws.Add("GET", "uptime", BaseResource::uptime, {upText, "", {}}).quick = true;
  ws.Add("GET", "v1/uptime", BaseResource::uptime, {upText, "v1", {}}).quick = true;
  // The node checks probe through the clients the server was handed.
  ws.Add("GET", "v1/zqNodeHello", bound(resource, &BaseResource::nodeCheck), {nodeText, "v1", nodeParams()});
  ws.Add("GET", "v2/uptime", BaseResource::uptimeV2, {upText, "v2", {}}).quick = true;
  ws.Add("GET", "v2/systemInfo", bound(resource, &BaseResource::systemInfo), {"方法描述: 机器资源、进程、服务信息", "v2", {}});
  ws.Add("POST", "v2/service/{name}", bound(resource, &BaseResource::serviceOperation), {"方法描述: 服务操作，启停、重启", "v2", {}});
  ws.Add("POST", "v2/process/{pid}", bound(resource, &BaseResource::processOperation), {"方法描述: 进程操作，终止", "v2", {}});
  ws.Add("GET", "v2/nodeHello", bound(resource, &BaseResource::nodeCheckV2), {nodeText, "v2", nodeParams()});
  ws.Add("GET", "v2/k8s/svc", k8sRoute(*resource, &K8sHandlers::svcInfo),
         {"方法描述: 获取K8S指定服务的信息", "v2", k8sParams(true, "服务名", true)});
  ws.Add("GET", "v2/k8s/ingress", k8sRoute(*resource, &K8sHandlers::ingressInfo),
         {"方法描述: 获取K8S指定Ingress信息", "v2", k8sParams(true, "服务名", true)});
  ws.Add("GET", "v2/k8s/node", k8sRoute(*resource, &K8sHandlers::nodeInfo),
         {"方法描述: 获取K8S节点信息或者列表", "v2", k8sParams(true, "节点名", false)});
  ws.Add("GET", "v2/k8s/gvr/{resource}/{group}/{version}", k8sRoute(*resource, &K8sHandlers::gvr),
         {gvrText, "v2", k8sParams(false, "", true)});
  ws.Add("GET", "v2/k8s/gvr/{resource}/{version}", k8sRoute(*resource, &K8sHandlers::gvr),
         {gvrText, "v2", k8sParams(false, "", true)});
  container.Add(std::move(ws));
  container.Add(refreshService(std::move(resource)));
}

void encodingFilter(rest::Request& req, rest::Response& res, rest::FilterChain& chain) {
  // A kubeconfig in the query holds tokens and keys: never into the log.
  const std::string url = rest::MaskQueryValue(req.http.target, "cls_config");
  log::L().Info("[encoding-filter]", log::String("method", req.http.method), log::String("url", url));
  chain.ProcessFilter(req, res);
  thread_local Gzipper gz;
  std::string out;
  if (!gz.Compress(res.body, out)) {
    // Without a gzip stream the answer goes out as it is, still a valid answer.
    log::L().Error("[encoding-filter] gzip failed", log::String("url", url));
    return;
  }
  res.body = std::move(out);
  res.headers.Set("Content-Encoding", "gzip");
  res.headers.Remove("Content-Length");
}

void AddFilters(rest::Container& container) {
  rest::CorsPolicy cors;
  cors.exposeHeaders = {"X-My-Header"};
  cors.allowedHeaders = {"Content-Type", "Accept"};
  cors.allowedMethods = {"GET", "POST"};
  cors.allowOrigin = services::cors::AllowedByConfig;
  container.AddFilter(rest::CorsFilter(std::move(cors)));
  container.AddFilter(rest::OptionsFilter(container));
  container.AddFilter(encodingFilter);
}

http::HttpServerOptions ApiServerOptions() {
  auto cfg = config::Cfg();
  const auto& s = cfg->Service;
  // A bound of 0 or less would mean none: slow clients must stay bounded, so the defaults stand in.
  auto seconds = [](int64_t v, int64_t fallback) { return std::chrono::seconds(v > 0 ? v : fallback); };
  http::HttpServerOptions o;
  o.host = s.IP;
  o.port = s.Port;
  o.maxInFlight = ApiMaxInFlight();
  o.ioThreads = kApiIoThreads;
  o.maxConnections = kApiMaxConnections;
  o.idleTimeout = seconds(s.ReadTimeout, 15);
  o.readTimeout = seconds(s.ReadTimeout, 15);
  o.headerTimeout = std::min<std::chrono::milliseconds>(kApiHeaderTimeout, o.readTimeout);
  o.maxBufferedBodyBytes = kApiMaxBufferedBodyBytes;
  o.requestTimeout = seconds(s.ReadTimeout, 15);
  o.writeTimeout = seconds(s.LongWriteTimeout, 120);
  o.maxHeaderBytes = kApiMaxHeaderBytes;
  o.threadName = "rest";
  return o;
}

ApiServer::ApiServer(ApiServerDeps deps) : ApiServer(ApiServerOptions(), std::move(deps)) {}

ApiServer::ApiServer(http::HttpServerOptions options, ApiServerDeps deps)
    : options_(std::move(options)), deps_(std::move(deps)) {}

ApiServer::~ApiServer() { Stop(); }

Status ApiServer::Start() {
  if (server_) return {};
  if (!deps_.rpc) {
    // A server not handed the program's: node checks on clients of its own.
    auto cfg = config::Cfg();
    auto own = std::make_shared<rpcs::Clients>(cfg ? cfg->Service.DialerTimeout : 1,
                                               cfg ? cfg->Service.MaxRoutineNum : 500);
    if (auto ok = own->Start(); !ok) return ok;
    deps_.rpc = std::move(own);
  }
  auto container = std::make_unique<rest::Container>();
  RegisterTo(*container, std::make_shared<const BaseResource>(static_cast<const ResourceDeps&>(deps_)));
  AddFilters(*container);
  std::string address = options_.host + ":" + std::to_string(options_.port);
  log::L().Info("Starting Service server ", log::String("address", address));

  auto options = options_;
  if (!options.runInline)
    options.runInline = [c = container.get()](const http::HttpRequest& req) {
      // /metrics calls the collectors, which fetch over the network.
      // /status runs its bounded reachability checks: never on an I/O thread.
      return req.path != "/metrics" && req.path != "/status" && c->Quick(req);
    };
  auto server = std::make_unique<http::HttpServer>(options);
  // /metrics beside the container: no filters; GET and HEAD only, gzip when asked for.
  server->Handle("GET", "/metrics", negotiatedMetrics(deps_.metrics ? deps_.metrics : http::HttpHandler(emptyExposition)));
  // The status page beside /metrics, outside the container: no CORS (it is not
  // for other origins to read), no gzip forced on a browser page, no log line per reload.
  auto page = std::make_shared<status::StatusPage>(deps_.statusPage);
  if (auto ok = page->Start(); !ok) log::L().Error("status page: sampler not started", log::Err(ok.error()));
  server->Handle("GET", "/status", status::Handler(std::move(page)));
  server->HandleAny([c = container.get()](const http::HttpRequest& req, http::HttpResponse& res) {
    c->Dispatch(req, res);
  });
  if (auto ok = server->Start(); !ok) {
    log::L().Error("Service Start Failed.", log::Err(ok.error()));
    return ok;
  }
  container_ = std::move(container);
  server_ = std::move(server);
  return {};
}

void ApiServer::Stop() {
  if (!server_) return;
  server_->Stop();
  server_.reset();
  container_.reset();
}

int ApiServer::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace ordanix::services
