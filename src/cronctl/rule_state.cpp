/*
 * Computes a fresh state for every client of each rule and stores it on the rule's row. A
 * submitted task first claims its rules in the shared in-flight set, so two runs don't work on the
 * same rule at once. It then fills one map, task uuid to client uuid to state, in two passes:
 * provisional values from the row, then live values from the schedule server laid over them. The
 * database is written last, and the claims are released when the run returns.
 */
#include "cronctl/rule_state.h"

#include <array>
#include <mutex>
#include <utility>

#include "cronctl/own_metrics.h"
#include "log/logger.h"
#include "rpcs/helper.h"

namespace ordanix::cronctl {
namespace {

constexpr std::array<std::string_view, 4> kEndStatuses = {"DISABLE", "FINISH", "FAILED", "STOP"};

// The match is exact and case-sensitive: "STOP" ends a rule, "stop" does not.
bool IsEndStatus(std::string_view s) {
  for (auto e : kEndStatuses) {
    if (s == e) return true;
  }
  return false;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
}

// Removes the uuids a run added, on every way out of it.
class Held {
 public:
  explicit Held(InFlightRules& set) : set_(set) {}
  ~Held() {
    for (const auto& t : added_) set_.Remove(t);
  }
  // A copy would remove the same keys a second time, possibly after another run had claimed them.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool Take(const std::string& t) {
    if (!set_.TryAdd(t)) return false;
    added_.push_back(t);
    return true;
  }

 private:
  InFlightRules& set_;
  std::vector<std::string> added_;
};

bool IsKnownType(int64_t t) { return t == 0 || t == 1 || t == 16 || t == 21; }

}  // namespace

// Tenant "a" and task "t1" give "a:t1", which stays apart from "b:t1" of a clone.
std::string InFlightKey(std::string_view ccUUID, std::string_view taskUuid) {
  std::string key;
  key.reserve(ccUUID.size() + 1 + taskUuid.size());
  key.append(ccUUID).append(1, ':').append(taskUuid);
  return key;
}

bool InFlightRules::TryAdd(const std::string& taskUuid) {
  std::lock_guard lock(mu_);
  // Lookup and insertion are one step under the lock, so of two runs racing for a key exactly one
  // gets true.
  return held_.insert(taskUuid).second;
}

void InFlightRules::Remove(const std::string& taskUuid) {
  std::lock_guard lock(mu_);
  held_.erase(taskUuid);
}

bool InFlightRules::Contains(const std::string& taskUuid) const {
  std::lock_guard lock(mu_);
  return held_.contains(taskUuid);
}

// Type 16 with any table gives "rule_uuid", and so does type 0 with "fsp_backup_rule"; type 0 with
// another table gives "task_uuid".
std::string_view RuleKeyColumn(int64_t objType, std::string_view bizType) {
  if (objType == 16 || objType == 21 || bizType == "fsp_backup_rule" || bizType == "fsp_recovery_rule") {
    return "rule_uuid";
  }
  return "task_uuid";
}

Status ReadIndexedRuleState(std::string_view text, IndexedRuleState& out) {
  out.clear();
  auto tree = json::Parse(text);
  if (!tree) return Fail(tree.error());
  if (tree->type == json::Node::Type::Null) return {};
  if (tree->type != json::Node::Type::Object) {
    return Fail("json: cannot read " + std::string(json::detail::TypeName(tree->type)) + " as an object");
  }
  // Only the first fault is kept for the return value. Reading goes on after it, so `out` holds
  // the usable entries even when the result is an error.
  std::optional<Error> first;
  auto note = [&](std::string text) {
    if (!first) first = Error("json: " + std::move(text));
  };
  for (size_t i = 0; i < tree->items.size(); ++i) {
    const json::Node& value = tree->items[i];
    rpcs::RuleState state;
    json::detail::ReadError whole;
    if (value.type == json::Node::Type::Object) {
      // The whole entry first (the common case); on a fault, one member at a
      // time, so that a bad one costs only itself.
      if (json::detail::ReadValue(value, state, whole, {})) {
        out[tree->keys[i]] = std::move(state);
        continue;
      }
      // The failed read may have filled some members already, so the member-by-member pass starts
      // from a blank state.
      state = rpcs::RuleState{};
      for (size_t k = 0; k < value.items.size(); ++k) {
        json::Node one;
        one.type = json::Node::Type::Object;
        one.keys.push_back(value.keys[k]);
        one.items.push_back(value.items[k]);
        // Each member is read into a copy that replaces `state` only on success, so a failed read
        // leaves the members gathered so far untouched.
        rpcs::RuleState probe = state;
        json::detail::ReadError err;
        if (json::detail::ReadValue(one, probe, err, {})) {
          state = std::move(probe);
        } else {
          note(err.text);
        }
      }
    } else if (value.type != json::Node::Type::Null) {
      note("cannot read " + std::string(json::detail::TypeName(value.type)) + " as an object");
    }
    out[tree->keys[i]] = std::move(state);  // a repeated key: the last wins
  }
  if (first) return Fail(*first);
  return {};
}

void syncRuleStates(const RuleSyncInput& in, const RuleSync& sync) {
  const auto& L = log::L();
  const rpcs::Clients& rpc = *sync.rpc;
  const auto ruleInfoBound = sync.ruleInfoBound;
  // Lives until the function returns, so the claims cover the database writes as well as the
  // query.
  Held held(*sync.inFlight);

  rpcs::RuleInfoReq req;
  req.Common = rpcs::GenCommonReq(in.CcUUID);
  if (in.SchedSvr) req.Auth.Token = in.SchedSvr->Token.Load();

  std::map<std::string, IndexedRuleState> newStates;
  std::map<std::string, std::string> types;  // task uuid -> the rule's BizType
  // Taken once, so all entries of a run carry the same UpdateTime.
  const int64_t now = NowSeconds();

  static const std::vector<models::BizObj> kNone;
  for (const models::BizObj& b : in.BizList ? *in.BizList : kNone) {
    // Skips a rule another run holds, and also a second row with the same task uuid in this list.
    // A skipped rule gets no entry in newStates and is therefore not written.
    if (!held.Take(InFlightKey(in.CcUUID, b.TaskUuid))) continue;
    types[b.TaskUuid] = b.BizType;

    std::vector<std::string> clients;
    if (b.RuleType == 1) {
      auto list = json::Read<std::vector<ClientList>>(b.ClientList);
      if (!list) {
        L.Info("[updateState] unmarshal rule client list error", log::String("task_uuid", b.TaskUuid),
               log::String("client_list", b.ClientList), log::Err(list.error()));
      } else {
        for (auto& c : *list) clients.push_back(std::move(c.NodeUUID));
      }
    } else {
      clients.push_back(b.WkUuid);
    }

    IndexedRuleState stored;
    if (!b.State.empty()) {
      // A fault is only logged; whatever could be read still serves the carry-over below.
      if (auto st = ReadIndexedRuleState(b.State, stored); !st) {
        L.Error("[updateState] unmarshal rule state error", log::String("task_uuid", b.TaskUuid), log::Err(st.error()));
      }
    }

    const bool duplicate = b.IsDuplicate >= 1;
    std::string status = duplicate ? "WAIT_SUBMIT" : (b.Status.empty() ? "UNKNOWN" : b.Status);
    const bool ended = IsEndStatus(status);
    // An ended rule is asked about only while its row has no state. "STOP" with an empty state is
    // queried; once a state is stored, later runs take the carry path instead. A duplicate is
    // never queried and stays "WAIT_SUBMIT".
    const bool queried = !duplicate && !clients.empty() && (!ended || b.State.empty());
    const bool carry = ended && !duplicate && !b.State.empty();

    IndexedRuleState& fresh = newStates[b.TaskUuid];
    for (const std::string& c : clients) {
      rpcs::RuleState s;
      s.BizType = b.BizType;
      s.RcTime = 0;
      s.TaskUuid = b.TaskUuid;
      s.NextPlan = rpcs::NextPlanResp{};
      s.Status = status;
      s.WkUuid = b.WkUuid;
      s.UpdateTime = now;
      if (carry) {
        // Only RcTime comes from the stored state; the status is the row's own. A client absent
        // from the stored state keeps RcTime 0.
        if (auto it = stored.find(c); it != stored.end()) {
          s.RcTime = it->second.RcTime;
          L.Debug("[updateState] skip rule ", log::String("task_uuid", b.TaskUuid), log::Int("rc_time", s.RcTime));
        }
      }
      fresh[c] = std::move(s);
    }
    if (queried) {
      rpcs::Rules r;
      r.TaskUUID = b.TaskUuid;
      r.GroupUUID = b.GroupUuid;
      for (const std::string& c : clients) r.Client.push_back(rpcs::RuleInfoClient{c});
      req.Rules.push_back(std::move(r));
    }
  }

  const std::string addr = in.SchedSvr ? in.SchedSvr->RpcAddr : std::string();
  const int64_t port = in.SchedSvr ? in.SchedSvr->RpcPort : 0;
  auto resp = rpcs::RuleInfo(rpc, "https", addr, port, req, ruleInfoBound);
  if (!resp) {
    L.Debug("[updateState] get rule info error", log::String("schedule_svr", addr), log::Err(resp.error()));
  } else if (resp->Code != 0) {
    L.Debug("[updateState] get rule info", log::String("req", rpcs::MaskedJson(req)),
            log::String("resp", json::Write(*resp)));
  }

  if (resp && resp->Code == rpcs::kTokenExpiredCode && in.SchedSvr) {
    rpcs::TokenRefreshParams params{in.CcUUID, addr, port, in.SchedSvr->OsUser, in.SchedSvr->Secret};
    auto token = rpcs::RefreshScheduleSvrToken(rpc, "https", addr, port, params, ruleInfoBound);
    // When the refresh fails, `resp` still holds the expired-token reply, so neither merge branch
    // below runs and the provisional states are written.
    if (!token) {
      L.Debug("[updateState] get rule info, refresh token error", log::String("schedule_svr", addr),
              log::Err(token.error()));
    } else {
      // Must precede the move on the next line, which empties the token. Storing it in the shared
      // ScheduleSvr lets later runs using that object start with the new token.
      in.SchedSvr->Token.Store(*token);
      req.Auth.Token = std::move(*token);
      resp = rpcs::RuleInfo(rpc, "https", addr, port, req, ruleInfoBound);
      if (!resp) {
        L.Debug("[updateState] get rule info error", log::String("schedule_svr", addr), log::Err(resp.error()));
      }
    }
  }

  if (!resp) {
    // Walks the request rather than newStates, so ended rules with a stored state and duplicates
    // keep their provisional values.
    for (const rpcs::Rules& r : req.Rules) {
      auto& states = newStates[r.TaskUUID];
      for (const auto& c : r.Client) {
        auto& s = states[c.WkUUID];
        s.Status = "UNKNOWN";
        s.RcTime = 0;
      }
    }
  } else if (resp->Code == 0 && !resp->RuleInfo.empty()) {
    // In reply order, so that the last state for a task and client wins.
    for (const rpcs::RuleState& r : resp->RuleInfo) {
      // Looked up with find, not [], so a reply naming a task or client outside this run adds no
      // entry.
      auto task = newStates.find(r.TaskUuid);
      if (task == newStates.end()) continue;
      auto client = task->second.find(r.WkUuid);
      if (client == task->second.end()) continue;
      client->second.Status = r.Status;
      client->second.RcTime = r.RcTime;
      client->second.NextPlan = r.NextPlan;
      client->second.MountPath = r.MountPath;
    }
  }

  // Without a driver the computed states are dropped, though a refreshed token has already been
  // stored.
  if (!in.DbDriver) return;
  for (const auto& [task, states] : newStates) {
    // Filled together with newStates for each claimed rule, so the lookup finds an existing entry.
    const std::string& table = types[task];
    auto written = in.DbDriver->UpdateStateColumn(table, RuleKeyColumn(in.ObjType, table), task,
                                                  models::State{json::Write(states)});
    cronctl::CountRuleStateWrite(written.has_value());
    // A failed write is counted and logged, and the loop goes on to the next rule.
    if (!written) {
      L.Debug("[updateState] update db rule info state failed", log::String("task_uuid", task),
              log::Err(written.error()));
    }
  }
}

void updateRelatedStatus(const JobExecuteInfo& job, runtime::Executor& executor, const RuleSync& sync) {
  if (!job.Res || !IsKnownType(job.Res->ObjType) || !job.BizList || job.BizList->empty()) return;
  // The input is captured by value, so the task does not depend on `job` after this function
  // returns.
  RuleSyncInput input{job.BizList, job.SchedSvr, job.CcUUID, job.DbDriver, job.Res->ObjType};
  auto started = executor.Submit([input = std::move(input), sync] { syncRuleStates(input, sync); });
  // A refused task leaves no claims behind, since rules are claimed only inside syncRuleStates.
  if (!started) log::L().Error("[updateState] start rule task error", log::Err(started.error()));
}

}  // namespace ordanix::cronctl
