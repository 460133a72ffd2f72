// updateSchedulePlan and buildJobSchedulePlan. The pass reads res_view into rows
// it keeps from one pass to the next, and its schedule-server record is made
// once per pass and shared by every plan it touches.
#include "cronctl/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/duration_text.h"
#include "base/fs.h"
#include "base/stdout.h"
#include "config/config.h"
#include "config/decrypt_password.h"
#include "cronctl/pause.h"
#include "log/logger.h"

namespace ordanix::cronctl {
namespace {

void append(std::vector<models::BizObj>& to, std::vector<models::BizObj> from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The rule lists of the coming resources of a pass, read ahead.
class RuleReadAhead {
 public:
  // The rule list of rows[i] (a resource with a plan), from what was read ahead
  // or from a new run that starts at it.
  std::vector<models::BizObj> Take(const models::DBDriver& db, const models::Records<models::Res>& rows, size_t i) {
    if (i < from_ || i >= from_ + lists_.size()) {
      if (!lists_.empty() && i == from_ + lists_.size()) run_ = std::min(run_ * 2, kMaxRun);  // all used
      std::vector<const models::Res*> resources;
      std::vector<size_t> at;
      for (size_t j = i; j < rows.size() && resources.size() < run_; ++j) {
        if (!HasPlan(rows[j].ObjType)) continue;
        resources.push_back(&rows[j]);
        at.push_back(j);
      }
      auto read = RuleListsOf(db, resources);
      from_ = i;
      lists_.assign(at.empty() ? 0 : at.back() - i + 1, {});
      for (size_t k = 0; k < at.size(); ++k) lists_[at[k] - i] = std::move(read[k]);
    }
    return std::move(lists_[i - from_]);
  }

  // Forgets the lists of the resources after the current one; the next run is short.
  void Drop() {
    lists_.clear();
    run_ = 1;
  }

 private:
  static constexpr size_t kMaxRun = 64;  // resources per exchange (up to 256 statements)
  size_t from_ = 0;
  std::vector<std::vector<models::BizObj>> lists_;  // of rows[from_ ...]
  size_t run_ = 1;
};

}  // namespace

int64_t PauseBoundMs(int64_t maxStartUpMs, std::size_t resources) {
  if (resources == 0) return maxStartUpMs;
  return maxStartUpMs / static_cast<int64_t>(resources);
}

std::chrono::milliseconds PausePerPlan(int64_t boundMs) { return std::chrono::milliseconds(std::clamp<int64_t>(boundMs, 10, 1000)); }

bool HasPlan(int64_t objType) { return objType != 2 && objType != 5; }

bool HasRuleLists(int64_t objType) { return objType == 0 || objType == 1 || objType == 16 || objType == 21; }

std::span<const models::RuleListKind> RuleKinds(int64_t objType) {
  using K = models::RuleListKind;
  static constexpr K kNode[] = {K::kBackup, K::kRecovery, K::kFspBackup, K::kFspRecovery};
  static constexpr K kVP[] = {K::kVPBackup, K::kVPRecovery, K::kVPRep};
  static constexpr K kBigdata[] = {K::kBigdataBackup, K::kBigdataRecovery};
  static constexpr K kK8s[] = {K::kK8sBackup, K::kK8sRecovery};
  switch (objType) {
    case 0: return kNode;
    case 1: return kVP;
    case 16: return kBigdata;
    case 21: return kK8s;
    default: return {};
  }
}

std::vector<std::vector<models::BizObj>> RuleListsOf(const models::DBDriver& db,
                                                     std::span<const models::Res* const> resources) {
  std::vector<models::RuleListRead> reads;
  for (const models::Res* res : resources) {
    for (auto kind : RuleKinds(res->ObjType)) reads.push_back({kind, res->ObjUUID});
  }
  auto lists = db.GetRuleLists(reads);
  std::vector<std::vector<models::BizObj>> out(resources.size());
  size_t next = 0;
  for (size_t i = 0; i < resources.size(); ++i) {
    for (size_t k = 0; k < RuleKinds(resources[i]->ObjType).size(); ++k) append(out[i], std::move(lists[next++]));
  }
  return out;
}

std::vector<models::BizObj> RuleList(const models::DBDriver& db, const models::Res& res) {
  const models::Res* one[] = {&res};
  return std::move(RuleListsOf(db, one).front());
}

void PrepareScheduleSvr(models::ScheduleSvr& svr) {
  const std::string pwd = !svr.Secret.empty() ? svr.Secret : svr.OsPwd;
  // Both must be set here; the metrics registration asks for either.
  if (svr.OsUser.empty() || pwd.empty()) return;
  if (auto clear = config::AESDecryptPassword(pwd); clear) {
    svr.Secret = std::move(*clear);
  } else {
    base::PrintLine("error: Failed to decrypt schedule svr pwd, err:  " + clear.error().Text());
  }
  const std::string token = svr.Token.Load();
  if (auto clear = config::AESDecryptPassword(token); clear) {
    svr.Token.Store(std::move(*clear));
  } else if (!token.empty()) {
    base::PrintLine("error: Failed to decrypt schedule svr token, err:  " + clear.error().Text());
  }
}

Result<std::shared_ptr<JobSchedulePlan>> buildJobSchedulePlan(const std::string& ccUUID,
                                                              std::shared_ptr<models::DBDriver> db,
                                                              std::shared_ptr<const models::Res> res,
                                                              std::vector<models::BizObj> bizList,
                                                              std::shared_ptr<models::ScheduleSvr> svr) {
  auto plan = std::make_shared<JobSchedulePlan>();
  plan->CcUUID = ccUUID;
  plan->DbDriver = std::move(db);
  plan->Res = std::move(res);
  plan->BizList = std::make_shared<const std::vector<models::BizObj>>(std::move(bizList));
  plan->SchedSvr = std::move(svr);
  const int64_t every = std::max<int64_t>(1, config::Cfg()->Cron.StateTaskInterval);
  plan->Every = runtime::Schedule::Every(std::chrono::seconds(every));
  plan->NextTime = WallClock::now();
  return plan;
}

Planner::Planner(Scheduler& scheduler) : scheduler_(scheduler) {}

std::shared_ptr<Planner::TenantPlans> Planner::tenant(const std::string& ccUUID) {
  std::lock_guard lock(tenantsMu_);
  auto& t = tenants_[ccUUID];
  if (!t) t = std::make_shared<TenantPlans>();
  return t;
}

std::unordered_set<std::string> Planner::Seen(const std::string& ccUUID) const {
  std::lock_guard lock(tenantsMu_);
  auto it = tenants_.find(ccUUID);
  return it == tenants_.end() ? std::unordered_set<std::string>() : it->second->seen;
}

void Planner::updateSchedulePlan(models::DBDriver& db, const std::string& ccUUID) {
  const auto& L = log::L();
  L.Info("[updateSchedulePlan] run update state");
  auto cfg = config::Cfg();
  const std::string entry = cfg->Cron.EndpointDir + "/index.php";
  if (!base::PathExist(entry)) {
    L.Error("[updateSchedulePlan] run update state skip,  endpoint not accessable", log::String("cmd", entry));
    return;
  }

  auto t = tenant(ccUUID);
  db.GetAllRes(t->rows);
  L.Info("[updateSchedulePlan] Get all resource", log::Int("count", static_cast<int64_t>(t->rows.size())));
  if (t->rows.empty()) return;

  const int64_t bound = PauseBoundMs(cfg->Cron.MaxStartUpTime, t->rows.size());
  if (L.Enabled(log::Level::Debug)) L.Debug(fmt::format("[updateSchedulePlan] sleepInterval {} ms", bound));
  const auto pause = PausePerPlan(bound);

  // The plans hold the handle beyond this call: share one per tenant, on the
  // same engine as the caller's.
  if (!t->db || t->db->DB != db.DB) t->db = std::make_shared<models::DBDriver>(db.DB);

  std::unordered_set<std::string> last;
  {
    std::lock_guard lock(tenantsMu_);
    last = t->seen;
  }
  std::unordered_set<std::string> seen;
  seen.reserve(t->rows.size());

  auto svr = std::make_shared<models::ScheduleSvr>(db.GetScheduleServer());
  PrepareScheduleSvr(*svr);

  // The rule lists are read ahead for a run of coming resources in one
  // exchange. The run doubles while resources pass without a pause (a refresh
  // pass reads a whole run per round trip) and starts again at one after a new
  // plan's pause, so that no list is read before a pause that precedes it.
  RuleReadAhead ahead;
  const std::stop_token stop = scheduler_.StopToken();
  for (size_t i = 0; i < t->rows.size(); ++i) {
    const models::Res& res = t->rows[i];
    if (stop.stop_requested()) return;  // shutdown: leave the tables as they are
    if (!HasPlan(res.ObjType)) {
      L.Debug("[updateSchedulePlan] skip Active DB/NODE", log::String("name", res.ObjName),
              log::Int("type", res.ObjType));
      continue;
    }
    seen.insert(res.ObjUUID);
    auto rules = ahead.Take(db, t->rows, i);

    if (auto it = last.find(res.ObjUUID); it != last.end()) {
      last.erase(it);
      if (auto plan = scheduler_.LoadPlan(PlanKey(ccUUID, res.ObjUUID))) {
        bool refresh = false;
        {
          std::lock_guard lock(plan->mu);
          refresh = !plan->Res || plan->Res->ConfigAddr != res.ConfigAddr || plan->Res->ConfigPort != res.ConfigPort ||
                    HasRuleLists(res.ObjType);
          if (refresh) {
            plan->Res = std::make_shared<const models::Res>(res);
            plan->BizList = std::make_shared<const std::vector<models::BizObj>>(std::move(rules));
            plan->SchedSvr = svr;
          }
        }
        if (refresh) scheduler_.StorePlan(PlanKey(ccUUID, res.ObjUUID), plan);
        continue;
      }
    }

    ahead.Drop();  // what was read ahead would predate the pause
    if (!PauseFor(RandomPause(pause), stop)) return;
    auto plan = buildJobSchedulePlan(ccUUID, t->db, std::make_shared<const models::Res>(res), std::move(rules), svr);
    if (!plan) continue;  // never: the build has no failure
    if (L.Enabled(log::Level::Debug)) {
      WallClock::time_point next;
      {
        std::lock_guard lock((*plan)->mu);
        next = (*plan)->NextTime;
      }
      L.Debug(fmt::format("[updateSchedulePlan] jobSchedulePlan uuid {} NextTime {}", res.ObjUUID, TimeText(next)));
    }
    scheduler_.StorePlan(PlanKey(ccUUID, res.ObjUUID), std::move(*plan));
  }

  for (const auto& gone : last) scheduler_.DeletePlan(PlanKey(ccUUID, gone));
  std::lock_guard lock(tenantsMu_);
  t->seen = std::move(seen);
}

}  // namespace ordanix::cronctl
