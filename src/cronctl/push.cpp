#include "cronctl/push.h"

#include <prometheus/check_names.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/percent.h"
#include "config/config.h"
#include "cronctl/own_metrics.h"
#include "http/client.h"
#include "log/logger.h"
#include "rpcs/rpc_client.h"

namespace ordanix::cronctl {
namespace {


std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string LabelSegment(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + "@base64/=";
  if (value.find('/') != std::string_view::npos) return std::string(name) + "@base64/" + Base64Url(value);
  return std::string(name) + "/" + base::PercentEncode(value);
}

size_t KeepStart(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Only the start of an error body goes into the message.
  if (body->size() < 512) body->append(data, std::min(size * n, 512 - body->size()));
  return size * n;
}

// Reads an "any value" member of a reply as record T; fields that do not read
// stay empty.
template <class T>
T ReadLoosely(const json::Any& v) {
  T out{};
  if (auto text = json::Dump(v); text) (void)json::ReadInto(*text, out);  // partial reads are the intent
  return out;
}

std::string DumpOrEmpty(const json::Any& v) {
  auto text = json::Dump(v);
  return text ? *text : std::string();
}

}  // namespace

Result<std::unique_ptr<HealthGauge>> HealthGauge::Make(const std::string& metricName, const std::string& idName) {
  if (!prometheus::CheckLabelName(idName)) return Fail("invalid label name: \"" + idName + "\"", ErrorKind::kInvalidInput);
  std::unique_ptr<HealthGauge> g(new HealthGauge());
  g->idName_ = idName;
  g->registry_ = std::make_shared<prometheus::Registry>();
  try {
    g->family_ = &prometheus::BuildGauge().Name(metricName).Help(std::string(kHealthHelp)).Register(*g->registry_);
  } catch (const std::exception& e) {
    return Fail(std::string("health gauge: ") + e.what(), ErrorKind::kInvalidInput);
  }
  return g;
}

HealthGauge::~HealthGauge() = default;

void HealthGauge::Set(const std::string& id, double value) {
  try {
    family_->Add({{idName_, id}}).Set(value);
    values_[id] = value;
  } catch (const std::exception& e) {
    log::L().Error("Could not push application health to Pushgateway", log::String("error", e.what()));
  }
}

std::string HealthGauge::Text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

std::map<std::string, double> HealthGauge::Values() const { return values_; }

bool allProcessNormal(const std::map<std::string, std::string>& processes) {
  if (processes.empty()) return false;
  for (const auto& [name, condition] : processes) {
    auto c = Lower(condition);
    if (c != "ok" && c != "ignore") return false;
  }
  return true;
}

std::string PushURL(std::string_view base, std::string_view job, std::string_view instance) {
  std::string url(base);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/metrics/" + LabelSegment("job", job) + "/" + LabelSegment("instance", instance);
}

Status PutMetrics(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
  http::Easy easy = http::NewEasy();
  if (!easy) return Fail("push: curl_easy_init failed");
  CURL* e = easy.get();
  std::string reply;
  http::Slist headers;
  (void)http::Append(headers, "Content-Type: text/plain; version=0.0.4; charset=utf-8");
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The certificate of an https gateway is checked.
  (void)http::Apply(e, http::Policy{.verify = true, .http11 = true});
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(timeout, kPushConnectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepStart);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(fmt::format("push to {}: {}", url, why),
                rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kUnavailable);
  }
  if (status < 200 || status > 299) {
    return Fail(fmt::format("unexpected status code {} while pushing to {}: {}", status, url, reply));
  }
  return {};
}

void getActiveNodeStatus(const rpcs::Clients& rpc, const std::string& ccUUID, const std::vector<models::Res>& nodes, HealthGauge& gauge) {
  const auto& L = log::L();
  if (nodes.empty()) return;
  rpcs::ActiveNodeStateReq req{ccUUID, {}};
  for (const auto& n : nodes) {
    req.NodeUuids.push_back(n.ObjUUID);
    gauge.Set(n.ObjUUID, 0);
  }
  L.Debug(">>> Get ActiveNode status start", log::String("rpc param", json::Write(req)));
  auto cfg = config::Cfg();
  auto resp = rpcs::ActiveNodeState(rpc, cfg->Iaproxy.IP, cfg->Iaproxy.Port, ccUUID, req.NodeUuids);
  rpcs::ActiveNodeStateResp result = resp ? std::move(*resp) : rpcs::ActiveNodeStateResp{-1, {}};
  L.Debug(">>> Get ActiveNode status end", log::String("rpc response", json::Write(result)));
  if (result.Result != 0 || !result.Nodes.is_object()) return;
  for (const auto& [k, v] : result.Nodes.items()) {
    auto status = ReadLoosely<rpcs::NodeStatus>(v);
    L.Debug(">>> Get ActiveNode status ", log::String("parsed ActiveNode status", DumpOrEmpty(v)));
    bool ok = Lower(status.State) == "online" && allProcessNormal(status.Processes);
    gauge.Set(k, ok ? 1 : 0);
  }
}

void getDbStatus(const rpcs::Clients& rpc, const std::string& ccUUID, const std::vector<models::Res>& dbs, HealthGauge& gauge) {
  const auto& L = log::L();
  if (dbs.empty()) return;
  rpcs::DbStateReq req{ccUUID, {}};
  for (const auto& d : dbs) {
    req.DbUuids.push_back(d.ObjUUID);
    gauge.Set(d.ObjUUID, 0);
  }
  L.Debug(">>> Get DB status start", log::String("rpc param", json::Write(req)));
  auto cfg = config::Cfg();
  auto resp = rpcs::ActiveDbState(rpc, cfg->Iaproxy.IP, cfg->Iaproxy.Port, ccUUID, req.DbUuids);
  rpcs::DbStateResp result = resp ? std::move(*resp) : rpcs::DbStateResp{-1, {}};
  L.Debug(">>> Get DB status end", log::String("rpc response", json::Write(result)));
  if (result.Result != 0 || !result.Dbs.is_object()) return;
  for (const auto& [k, v] : result.Dbs.items()) {
    auto status = ReadLoosely<rpcs::DbStatus>(v);
    L.Debug(">>> Get DB status ", log::String("parsed DB status", DumpOrEmpty(v)));
    gauge.Set(k, Lower(status.State) == "normal" ? 1 : 0);
  }
}

void getRuleStatus(const rpcs::Clients& rpc, const models::DBDriver& db, const std::string& ccUUID, HealthGauge& gauge) {
  const auto& L = log::L();
  auto rows = db.GetAllStreamRule();
  L.Info(">>> Get all StreamRule", log::Int("rule num", static_cast<int64_t>(rows.size())));
  if (rows.empty()) return;
  rpcs::RuleStateReq req{ccUUID, {}};
  for (const auto& r : rows) {
    req.RuleUuids.push_back(r.RuleUUID);
    gauge.Set(r.RuleUUID, 0);
  }
  L.Debug(">>> Get rule status ", log::String("rpc param", json::Write(req)));
  auto cfg = config::Cfg();
  auto resp = rpcs::ActiveRuleState(rpc, cfg->Iaproxy.IP, cfg->Iaproxy.Port, ccUUID, req.RuleUuids);
  rpcs::RuleStateRes result = resp ? std::move(*resp) : rpcs::RuleStateRes{-1, {}, {}};
  L.Debug(">>> Get rule status ", log::String("rpc response", json::Write(result)));
  if (result.Result != 0 || !result.Rules.is_object()) return;
  for (const auto& [k, v] : result.Rules.items()) {
    auto status = ReadLoosely<rpcs::RuleStatus>(v);
    L.Debug(">>> Get rule status ", log::String("parsed rule status", json::Write(status)));
    bool ok = Lower(status.WStage) == "track" && status.WState == 0 && Lower(status.BStage) == "track" &&
              status.BState == 0;
    gauge.Set(k, ok ? 1 : 0);
  }
}

bool pushState(const rpcs::Clients& rpc, models::DBDriver& db, const std::string& ccUUID,
               std::chrono::milliseconds timeout) {
  const auto& L = log::L();
  L.Debug(">>> run push state to pushGateway");
  auto rows = db.GetAllRes();
  L.Info(">>> Get all resource", log::Int("count", static_cast<int64_t>(rows.size())));
  if (rows.empty()) return false;

  std::vector<models::Res> nodes, dbs;
  for (auto& r : rows) {
    if (r.ObjType == 5) {
      nodes.push_back(std::move(r));
    } else if (r.ObjType == 2) {
      dbs.push_back(std::move(r));
    } else {
      L.Debug(">>> skip, Not Active DB", log::String("name", r.ObjName), log::Int("type", r.ObjType));
    }
  }
  if (nodes.empty()) return false;

  auto cfg = config::Cfg();
  auto gauge = HealthGauge::Make(cfg->Push.MetricName, cfg->Push.IdName);
  if (!gauge) {
    // Nothing can be pushed under an invalid name.
    cronctl::CountPush(false);
    L.Error("Could not push application health to Pushgateway", log::Err(gauge.error()));
    return false;
  }
  getActiveNodeStatus(rpc, ccUUID, nodes, **gauge);
  getDbStatus(rpc, ccUUID, dbs, **gauge);
  getRuleStatus(rpc, db, ccUUID, **gauge);

  const std::string body = (*gauge)->Text();
  std::vector<std::jthread> pushes;
  for (const auto& base : cfg->Push.Urls) {
    if (base.empty()) continue;
    std::string url = PushURL(base, cfg->Push.JobName, ccUUID);
    auto push = [url = std::move(url), &body, timeout] {
      auto ok = PutMetrics(url, body, timeout);
      cronctl::CountPush(ok.has_value());
      if (!ok) {
        log::L().Error("Could not push application health to Pushgateway", log::Err(ok.error()));
      }
    };
    try {
      pushes.emplace_back(push);
    } catch (const std::system_error&) {
      push();  // no thread to be had: push from here
    }
  }
  pushes.clear();  // joins every push
  L.Info(">>> push state done");
  return true;
}

}  // namespace ordanix::cronctl
