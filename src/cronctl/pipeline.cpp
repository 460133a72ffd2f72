#include "cronctl/pipeline.h"

#include <utility>

#include "cronctl/push.h"
#include "log/logger.h"

namespace ordanix::cronctl {

namespace {

// The options with clients of the pipeline's own in `own` when none were given:
// the scheduler's jobs and the push then share one set.
SchedulerOptions WithClients(SchedulerOptions options, std::shared_ptr<rpcs::Clients>& own) {
  if (options.rpc) return options;
  auto cfg = options.settings();
  own = std::make_shared<rpcs::Clients>(cfg ? cfg->Service.DialerTimeout : 1, cfg ? cfg->Service.MaxRoutineNum : 500);
  options.rpc = own;
  return options;
}

}  // namespace

SchedulerPipeline::SchedulerPipeline(SchedulerOptions options) : options_(WithClients(std::move(options), ownRpc_)) {}

SchedulerPipeline::~SchedulerPipeline() { StopScheduler(); }

void SchedulerPipeline::InitScheduler(std::shared_ptr<const SharedState> state) {
  std::lock_guard lock(mu_);
  if (scheduler_) return;
  if (ownRpc_) {
    // Without its loops the node pings fail, each with its reason logged.
    if (auto ok = ownRpc_->Start(); !ok) log::L().Error("rpc loops could not start", log::Err(ok.error()));
  }
  scheduler_ = std::make_unique<Scheduler>(std::move(state), options_);
  planner_ = std::make_unique<Planner>(*scheduler_);
  // Start fails only after a Stop; a new scheduler has none.
  if (auto ok = scheduler_->Start(); !ok) log::L().Error("scheduler loop could not start", log::Err(ok.error()));
}

void SchedulerPipeline::StopScheduler() {
  Scheduler* s = scheduler();
  if (s) s->Stop();
}

void SchedulerPipeline::RequestStopScheduler() {
  if (Scheduler* s = scheduler()) s->RequestStop();
}

void SchedulerPipeline::updateSchedulePlan(models::DBDriver& db, const std::string& ccUUID) {
  if (Planner* p = planner()) p->updateSchedulePlan(db, ccUUID);
}

void SchedulerPipeline::pushState(models::DBDriver& db, const std::string& ccUUID) {
  (void)cronctl::pushState(*options_.rpc, db, ccUUID);  // its outcome is logged by the push itself
}

std::optional<std::vector<NodeCheck>> SchedulerPipeline::Nodes() const {
  const Scheduler* s = scheduler();
  if (!s) return std::nullopt;
  return s->Nodes().Snapshot();
}

Scheduler* SchedulerPipeline::scheduler() const {
  std::lock_guard lock(mu_);
  return scheduler_.get();
}

Planner* SchedulerPipeline::planner() const {
  std::lock_guard lock(mu_);
  return planner_.get();
}

}  // namespace ordanix::cronctl
