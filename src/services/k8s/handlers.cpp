// The Kubernetes query handlers: parameters, kubeconfig lookup, client, one call.
#include "services/k8s/handlers.h"

#include <malloc.h>

#include "config/config.h"
#include "config/crypt.h"
#include "models/db_driver.h"
#include "models/engine.h"
#include "services/base.h"
#include "services/errs.h"
#include "services/k8s/client.h"

namespace ordanix::services::k8s {

namespace {

// An answer indented may take this many times the answer cap: deep nesting
// makes every line start with one blank per level.
constexpr std::size_t kMaxIndentedFactor = 3;

struct Query {
  std::string ccUUID, clsUUID, clsConfig, name, ns;
};

Query readQuery(const rest::Request& req) {
  auto q = [&](std::string_view k) { return req.QueryParameter(k).value_or(""); };
  return {q("cc_uuid"), q("cls_uuid"), q("cls_config"), q("name"), q("namespace")};
}

bool hasCluster(const Query& q) { return (!q.ccUUID.empty() && !q.clsUUID.empty()) || !q.clsConfig.empty(); }

void answer(const rest::Request& req, rest::Response& res, const errcode::err& e) {
  rest::WriteEntity(req, res, 200, e.ToJsonForm());
}

// The indented form of a compact JSON text that sits at `depth` inside the
// answer, as errcode::IndentJson writes it, appended to `out` (or only counted
// when `out` is null).
std::size_t appendIndented(std::string* out, std::string_view in, int depth) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    n += s.size();
    if (out) out->append(s);
  };
  auto newline = [&] {
    n += 1 + static_cast<std::size_t>(depth);
    if (out) {
      out->push_back('\n');
      out->append(static_cast<std::size_t>(depth), ' ');
    }
  };
  bool inString = false;
  std::size_t run = 0;  // start of bytes copied as they are
  auto flush = [&](std::size_t upTo) {
    put(in.substr(run, upTo - run));
    run = upTo;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[':
        flush(i + 1);
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          flush(i + 2);
          ++i;
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        flush(i);
        --depth;
        newline();
        break;
      case ',':
        flush(i + 1);
        newline();
        break;
      case ':':
        flush(i);
        put(": ");
        run = i + 1;
        break;
      default: break;
    }
  }
  flush(in.size());
  return n;
}

}  // namespace

// The envelope is indented by the shared writer with a null in place of the
// data, and the object is indented straight into the answer behind it. Going
// through the envelope's own writer would hold the object three times more (its
// copy in the compact envelope, that text, and its indented form).
Result<std::string> SuccessBody(std::string_view object, std::size_t bound) {
  auto envelope = errcode::SuccessWithContext(nullptr, errcode::Payload::Raw("null")).Json();
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  const std::string shell = errcode::IndentJson(*envelope);
  constexpr std::string_view kTail = "null\n}";
  if (!shell.ends_with(kTail)) return Fail("the envelope does not end in its data");
  const std::string_view head = std::string_view(shell).substr(0, shell.size() - kTail.size());
  const std::size_t size = appendIndented(nullptr, object, 1);
  if (size > bound)
    return Fail("the answer would take " + std::to_string(size) + " bytes once indented, more than " +
                    std::to_string(bound),
                ErrorKind::kInvalidInput);
  std::string body;
  body.reserve(head.size() + size + 3);
  body.append(head);
  appendIndented(&body, object, 1);
  body.append("\n}\n");
  return body;
}

namespace {

void success(const ClientState& state, const rest::Request& req, rest::Response& res, Answer object,
             const errcode::CodeMsg& failure) {
  auto body = SuccessBody(object.json, kMaxIndentedFactor * state.Limits().maxBody);
  std::string().swap(object.json);  // the compact text goes before the answer is sent
  if (!body) return answer(req, res, failure.FailedWithContext(nullptr, body.error()));
  res.status = 200;
  res.SetContent(std::move(*body), "application/json");
  // Pages of a large answer's work go back to the system now, not whenever
  // the allocator next trims.
  if (object.hold.Held()) {
    object.hold.Release();
    malloc_trim(0);
  }
}

// The kubeconfig of the request, or false after answering.
bool kubeConfig(const rest::Request& req, rest::Response& res, const Query& q, std::string& out) {
  auto text = getKubeConfig(q.ccUUID, q.clsUUID, q.clsConfig);
  if (!text) {
    answer(req, res, errs::k8s::getKubeConfigFailed.FailedWithContext(nullptr, text.error()));
    return false;
  }
  out = std::move(*text);
  return true;
}

// The typed calls share their first three steps.
template <class Call>
void typedQuery(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res, bool needsName,
                const errcode::CodeMsg& failure, Call call) {
  Query q = readQuery(req);
  if (!hasCluster(q) || (needsName && q.name.empty()))
    return answer(req, res, errs::badRequest.FailedWithContext(nullptr));
  std::string text;
  if (!kubeConfig(req, res, q, text)) return;
  auto client = NewClient(state, text);
  if (!client) return answer(req, res, errs::k8s::newClientFailed.FailedWithContext(nullptr, client.error()));
  const std::string& ns = q.ns.empty() ? client->Namespace() : q.ns;
  auto obj = call(*client, q, ns);
  if (!obj) return answer(req, res, failure.FailedWithContext(nullptr, obj.error()));
  success(*state, req, res, std::move(*obj), failure);
}

}  // namespace

Result<std::string> getKubeConfig(std::string_view ccUUID, std::string_view clsUUID, std::string_view clsConfig) {
  if (!clsConfig.empty()) {
    auto d = config::DecodeBase64(clsConfig);
    if (d.error) return Fail(*d.error);
    return std::move(d.bytes);
  }
  // Both engines are this request's own and close when it returns.
  auto mainEngine = models::initDB(config::Cfg()->DB.DBName);
  std::optional<models::Tenant> tenant;
  if (mainEngine) tenant = models::DBDriver(mainEngine).GetTenantByCCUUID(ccUUID);
  if (!tenant) return Fail("can not find cluster by cc_uuid: " + std::string(ccUUID), ErrorKind::kNotFound);

  std::shared_ptr<models::Engine> engine = mainEngine;
  if (tenant->TenantName != "__default__") engine = models::initDB(tenant->TenantName);
  std::optional<models::ContainerCluster> cls;
  if (engine) cls = models::DBDriver(engine).GetK8SByUUID(clsUUID);
  if (!cls) return Fail("can not find cluster by cls_uuid: " + std::string(clsUUID), ErrorKind::kNotFound);
  return std::move(cls->ClsConfig);
}

void svcInfo(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res) {
  typedQuery(state, req, res, true, errs::k8s::getSvcInfoFailed,
             [](const Client& c, const Query& q, const std::string& ns) { return c.GetService(ns, q.name); });
}

void ingressInfo(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res) {
  typedQuery(state, req, res, true, errs::k8s::getIngressFailed,
             [](const Client& c, const Query& q, const std::string& ns) { return c.GetIngress(ns, q.name); });
}

void nodeInfo(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res) {
  // Nodes have no namespace: the parameter is not used.
  typedQuery(state, req, res, false, errs::k8s::getK8SNodeError, [](const Client& c, const Query& q, const std::string&) {
    return q.name.empty() ? c.ListNodes() : c.GetNode(q.name);
  });
}

void gvr(const std::shared_ptr<const ClientState>& state, rest::Request& req, rest::Response& res) {
  Query q = readQuery(req);
  // name is required though the list does not use it.
  if (!hasCluster(q) || q.name.empty()) return answer(req, res, errs::badRequest.FailedWithContext(nullptr));
  std::string text;
  if (!kubeConfig(req, res, q, text)) return;
  auto client = NewDynamicClient(state, text);
  if (!client) return answer(req, res, errs::k8s::newClientFailed.FailedWithContext(nullptr, client.error()));
  const std::string& ns = q.ns.empty() ? client->Namespace() : q.ns;
  GroupVersionResource r{req.PathParameter("group"), req.PathParameter("version"), req.PathParameter("resource")};
  auto list = client->List(r, ns);
  if (!list) return answer(req, res, errs::k8s::getGVRInfoFailed.FailedWithContext(nullptr, list.error()));
  success(*state, req, res, std::move(*list), errs::k8s::getGVRInfoFailed);
}

K8sHandlers Handlers(std::shared_ptr<const ClientState> state) {
  auto on = [state](void (*handler)(const std::shared_ptr<const ClientState>&, rest::Request&, rest::Response&)) -> rest::Handler {
    return [state, handler](rest::Request& req, rest::Response& res) { handler(state, req, res); };
  };
  return {on(svcInfo), on(ingressInfo), on(nodeInfo), on(gvr)};
}

}  // namespace ordanix::services::k8s
