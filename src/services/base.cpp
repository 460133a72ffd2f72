// Handlers of the REST API: uptime, host statistics, service and process
// control, tenant refresh, node check.
#include "services/base.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "log/logger.h"
#include "services/errs.h"
#include "services/nodecheck.h"
#include "services/serve.h"

namespace ordanix::services {

namespace {

std::string trimBlanks(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A decimal integer with an optional sign, nothing else; nullopt otherwise or out of range.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

void answer(const rest::Request& req, rest::Response& res, const errcode::ApiResponse& r) {
  rest::WriteEntity(req, res, 200, r);
}

// A failure is written as the value itself, whose JSON form is translated without a context.
void answer(const rest::Request& req, rest::Response& res, const errcode::err& e) {
  rest::WriteEntity(req, res, 200, e.ToJsonForm());
}

// Reads the body into an Operation; false after writing the 400 answer.
bool readOperation(const rest::Request& req, rest::Response& res, Operation& op) {
  auto st = json::ReadInto(req.http.body, op);
  if (st) return true;
  res.status = 400;
  res.SetContent(st.error().Text(), "text/plain; charset=utf-8");
  return false;
}

}  // namespace

std::string generalInfo::Json() const {
  std::string out = "{";
  auto member = [&](std::string_view key, const std::string& value) {
    if (out.size() > 1) out += ',';
    out += json::Write(key);
    out += ':';
    out += value;
  };
  if (Resources) member("resources", json::Write(*Resources));
  if (Processes) member("processes", json::Write(Processes));  // [] when empty
  if (Services) member("services", json::Write(*Services));    // null when empty
  out += '}';
  return out;
}

std::pair<generalInfo, std::optional<errcode::CodeMsg>> getAllStats(const StatsQuery& q,
                                                                     const StatsReaders& readers) {
  generalInfo info;
  std::string type = trimBlanks(q.type.value_or(""));
  if (type.empty()) type = "all";
  if (type != "all" && type != "base" && type != "process" && type != "service") return {info, errs::badRequest};

  bool wantProcesses = type == "all" || type == "process";
  std::string sortKey = "cpu";
  int64_t limit = 0;
  std::string filter;
  if (wantProcesses) {
    if (trimBlanks(q.sortBy.value_or("")) == "mem") sortKey = "mem";
    std::string l = trimBlanks(q.limit.value_or(""));
    if (!l.empty()) {
      auto n = parseInt(l);
      if (!n) return {info, errs::badRequest};
      limit = *n;
    }
    filter = trimBlanks(q.filterName.value_or(""));
  }

  // Each part writes only its own member; the joins below publish them to us.
  std::vector<std::jthread> parts;
  if (wantProcesses) {
    parts.emplace_back([&] {
      host::Processes list;
      readers.processes(list, filter, sortKey, limit);
      info.Processes = std::move(list);
    });
  }
  if (type == "all" || type == "base") {
    parts.emplace_back([&] {
      host::Resources r;
      r.VoktUptime.TimeStart = UptimeSeconds();
      r.VoktUptime.TimeNow = static_cast<int64_t>(std::time(nullptr));
      readers.resources(r);
      info.Resources = std::move(r);
    });
  }
  if (type == "all" || type == "service") {
    parts.emplace_back([&] {
      auto units = readers.units("zq*");
      if (!units) {
        log::L().Info("[ListSystemdUnits]", log::String("err", units.error().Text()));
        info.Services = std::vector<host::UnitStatus>{};
      } else {
        info.Services = std::move(*units);
      }
    });
  }
  parts.clear();  // joins
  return {std::move(info), std::nullopt};
}

void BaseResource::uptime(rest::Request& req, rest::Response& res) {
  (void)req;
  UpDuration d;
  d.Base.Code = 0;
  d.Base.Message = "Success";
  d.Uptime = UptimeSeconds();
  rest::WriteJson(res, 200, json::Write(d));
}

void BaseResource::uptimeV2(rest::Request& req, rest::Response& res) {
  answer(req, res, errcode::SuccessWithContext(nullptr, errcode::Payload::Of(Uptime{UptimeSeconds()})));
}

void BaseResource::systemInfo(rest::Request& req, rest::Response& res) const {
  StatsQuery q{req.QueryParameter("type"), req.QueryParameter("process_sort_by"),
               req.QueryParameter("process_limit"), req.QueryParameter("process_filter_name")};
  auto [info, failure] = getAllStats(q, deps_.readers);
  if (failure) return answer(req, res, failure->FailedWithContext(nullptr));
  answer(req, res, errcode::SuccessWithContext(nullptr, errcode::Payload::Raw(info.Json())));
}

void BaseResource::serviceOperation(rest::Request& req, rest::Response& res) const {
  std::string name = req.PathParameter("name");
  Operation op;
  if (!readOperation(req, res, op)) return;
  if (op.Operate != "stop" && op.Operate != "start" && op.Operate != "reload")
    return answer(req, res, errs::badRequest.FailedWithContext(nullptr));
  // Only while the client still waits: an action nobody hears of must not happen.
  if (!req.http.Claim()) return void(res.status = 503);
  if (auto st = deps_.operate(name, op.Operate); !st)
    return answer(req, res, errs::sysInfo::serviceOpFailed.FailedWithContext(nullptr, st.error()));
  answer(req, res, errcode::SuccessWithContext(nullptr));
}

void BaseResource::processOperation(rest::Request& req, rest::Response& res) const {
  std::string pid = req.PathParameter("pid");
  Operation op;
  if (!readOperation(req, res, op)) return;
  if (op.Operate != "kill") return answer(req, res, errs::badRequest.FailedWithContext(nullptr));
  // KillProcess refuses anything but a live pid in 1..pid_max before any signal.
  if (!req.http.Claim()) return void(res.status = 503);
  if (auto st = deps_.kill(pid, true); !st)
    return answer(req, res, errs::sysInfo::processOpFailed.FailedWithContext(nullptr, st.error()));
  answer(req, res, errcode::SuccessWithContext(nullptr));
}

void BaseResource::refreshTenant(rest::Request& req, rest::Response& res) const {
  if (deps_.refreshTenants) deps_.refreshTenants();
  answer(req, res, errcode::SuccessWithContext(nullptr));
}

void BaseResource::nodeCheck(rest::Request& req, rest::Response& res) const {
  const rpcs::Clients& rpc = *deps_.rpc;
  // Bounded by the write deadline: the answer goes out before it.
  CheckResult r = nodeCheckCommon(rpc, req.http.ctx, req.QueryParameter("ip"), req.QueryParameter("port_start"),
                                  req.QueryParameter("port_end"), req.QueryParameter("is_ssl"));
  rest::WriteJson(res, 200, json::Write(r));
}

void BaseResource::nodeCheckV2(rest::Request& req, rest::Response& res) const {
  const rpcs::Clients& rpc = *deps_.rpc;
  // Bounded by the write deadline: the answer goes out before it.
  CheckResult r = nodeCheckCommon(rpc, req.http.ctx, req.QueryParameter("ip"), req.QueryParameter("port_start"),
                                  req.QueryParameter("port_end"), req.QueryParameter("is_ssl"));
  if (r.Code != 0) return answer(req, res, errs::badRequest.FailedWithContext(nullptr));
  answer(req, res, errcode::SuccessWithContext(nullptr, errcode::Payload::Of(ToV2(r))));
}

}  // namespace ordanix::services
