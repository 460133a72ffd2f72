#include "cronctl/pipeline.h"

#include <utility>

#include "cronctl/push.h"
#include "log/logger.h"

namespace ordanix::cronctl {

SchedulerPipeline::SchedulerPipeline(SchedulerOptions options) : options_(std::move(options)) {}

SchedulerPipeline::~SchedulerPipeline() { StopScheduler(); }

void SchedulerPipeline::InitScheduler(std::shared_ptr<const SharedState> state) {
  std::lock_guard lock(mu_);
  if (scheduler_) return;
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
  (void)cronctl::pushState(db, ccUUID);  // its outcome is logged by the push itself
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
